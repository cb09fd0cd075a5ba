// Staging: the command interpreter copies the input to the work file "grelmota.inp".
#pragma once

#include <string>

#include "run_services.h"

namespace grelmota {

// Has the interpreter delete a work file that an earlier run left; the outcome is not asked.
void removeStaleWorkFile(RunServices& services);

// Has the interpreter copy `inputName` to the work file and returns once the copy succeeded,
// the work file holds at least one byte and is closed. A missing or empty input, or a copy that
// failed, prints the missing-input message, deletes an empty work file and stops the run.
void stageWorkFile(RunServices& services, const std::string& inputName);

// The copy command for `inputName`, which stands in it as one file name quoted as the
// system's `processes` quote it, and the number of bytes the quoting added.
struct CopyCommand {
  std::string text;
  std::size_t quotingBytes;
};
CopyCommand copyCommandFor(Processes& processes, const std::string& inputName);

}  // namespace grelmota
