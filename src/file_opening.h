// Opening a work or companion file: the strongest access the file allows, created empty first
// when it is missing.
#pragma once

#include <memory>
#include <string_view>

#include "run_services.h"

namespace grelmota {

// Opens `name` for reading and writing; when that access is refused, for writing only; when
// that is refused too, for reading only. A missing file is created empty and then opened so.
// Any other refusal ends the run at `openPlace` or `createPlace`.
std::unique_ptr<File> openOrCreateFile(RunServices& services, std::string_view name,
                                       StopPlace openPlace, StopPlace createPlace);

}  // namespace grelmota
