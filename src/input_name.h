// The input name: the first word of the command tail.
#pragma once

#include <string>
#include <string_view>

#include "run_services.h"

namespace grelmota {

// The first blank-delimited word of `commandTail` (read up to its first carriage return or
// NUL), its letters a to z made upper case, with ".htm" appended when it holds no "." at all.
// When there is no word, prints the usage text and stops the run.
std::string resolveInputName(RunServices& services, std::string_view commandTail);

}  // namespace grelmota
