// grelmota: removes the comments from one HTML file.
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/posix/posix_platform.h"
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

int main(int argc, char** argv) {
  std::set_terminate(endWithoutMemory);
  try {
    // The command tail: the arguments behind one leading blank, joined by blanks and ended by
    // a carriage return.
    std::string commandTail;
    for (int i = 1; i < argc; ++i) {
      commandTail += ' ';
      commandTail += argv[i];
    }
    commandTail += '\r';
    grelmota::PosixPlatform platform;
    return grelmota::runProgram(platform, commandTail);
  } catch (...) {
    // Only the memory for the command tail or the platform can have run out here.
    endWithoutMemory();
  }
}
