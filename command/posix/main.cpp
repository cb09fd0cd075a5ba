// grelmota-command: the small command interpreter that stages grelmota's input.
// Run as `grelmota-command /C "command text"`; see README.md in the folder above.
#include "interpreter_main.h"

int main(int argc, char** argv) {
  return grelmota::command::posix::interpreterMain(argc, argv);
}
