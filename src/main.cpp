// grelmota: removes the comments from one HTML file.
#include <string>

#include "platform/posix/posix_platform.h"
#include "program_entry.h"

int main(int argc, char** argv) {
  return grelmota::runOnSystem<grelmota::PosixPlatform>([&] {
    // The command tail: the arguments behind one leading blank, joined by blanks and ended by
    // a carriage return.
    std::string commandTail;
    for (int i = 1; i < argc; ++i) {
      commandTail += ' ';
      commandTail += argv[i];
    }
    commandTail += '\r';
    return commandTail;
  });
}
