// grelmota: removes the comments from one HTML file.
#include <string>

#include "interpreter_main.h"
#include "platform/posix/posix_platform.h"
#include "program_entry.h"

int main(int argc, char** argv) {
  // The command tail: the arguments behind one leading blank, joined by blanks and ended by a
  // carriage return.
  const auto commandTail = [&] {
    std::string tail;
    for (int i = 1; i < argc; ++i) {
      tail += ' ';
      tail += argv[i];
    }
    tail += '\r';
    return tail;
  };
  // grelmota-command's code, which the program's forked child runs where the environment names
  // no interpreter of its own: a command needs no second program start.
  return grelmota::runOnSystem<grelmota::PosixPlatform>(commandTail,
                                                        grelmota::command::posix::interpreterMain);
}
