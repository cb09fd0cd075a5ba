// grelmota on Windows: removes the comments from one HTML file.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <string>

#include "platform/windows/windows_platform.h"
#include "program_run.h"

namespace {

// Memory so short that not even an exception can be made ends the run here, with the report
// for exhausted text memory and status 0; the runtime's own message would go to standard
// error.
[[noreturn]] void endWithoutMemory() {
  grelmota::writeReportUnbuffered(grelmota::failureReport(grelmota::Failure::outOfStringSpace,
                                                          grelmota::StopPlace::textMemory));
  std::_Exit(0);
}

}  // namespace

int main() {
  std::set_terminate(endWithoutMemory);
  // A failing disk or a missing medium is reported to the run, not in a window of the system.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  try {
    // The command tail as the system keeps it; argv would have lost its blanks and quotes.
    const std::string commandTail = grelmota::commandTailOf(::GetCommandLineW());
    grelmota::WindowsPlatform platform;
    return grelmota::runProgram(platform, commandTail);
  } catch (...) {
    endWithoutMemory();
  }
}
