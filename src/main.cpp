// grelmota: removes the comments from one HTML file.
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/posix/posix_platform.h"
#include "program_run.h"

int main(int argc, char** argv) {
  // Even a fault the program does not foresee ends quietly with status 0: the runtime's own
  // message would go to standard error.
  std::set_terminate([] { std::_Exit(0); });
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
    // Nothing but the report of the run itself reaches the user, and every end is status 0.
    return 0;
  }
}
