// The program's entry on a system: one run on that system's platform, and the ending of a run
// whose memory is so short that not even an exception can be made.
#pragma once

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/platform.h"
#include "program_run.h"
#include "run_services.h"

namespace grelmota {

// Ends the run with the report for exhausted text memory and status 0; the runtime's own
// message would go to standard error.
[[noreturn]] inline void endWithoutMemory() {
  writeReportUnbuffered(failureReport(Failure::outOfStringSpace, StopPlace::textMemory));
  std::_Exit(0);
}

// Runs the program on a `SystemPlatform`, made from `platformParts`, with the command tail
// that `commandTail()` gives.
template <typename SystemPlatform, typename TailSource, typename... PlatformParts>
int runOnSystem(TailSource commandTail, PlatformParts... platformParts) {
  std::set_terminate(endWithoutMemory);
  try {
    const std::string tail = commandTail();
    SystemPlatform platform(platformParts...);
    return runProgram(platform, tail);
  } catch (...) {
    // Only the memory for the command tail or the platform can have run out here.
    endWithoutMemory();
  }
}

}  // namespace grelmota
