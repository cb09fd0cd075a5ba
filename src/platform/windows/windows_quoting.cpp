// How a file name stands in a command text on Windows, where the interpreter is cmd.exe or
// grelmota-command.exe and both must read the same one name.
#include "windows_processes.h"

namespace grelmota {
namespace {

// Bytes that no Windows name holds and that cmd.exe would not take as part of a name: line
// ends (they end its command), control bytes, and the quote, '<' and '>' (the system's own
// matching reads those three as wildcards).
bool noNameHolds(unsigned char c) {
  return c < 32 || c == '"' || c == '<' || c == '>';
}

}  // namespace

// Inside double quotes cmd.exe takes blanks, '^', '&', '|', '!' (delayed expansion is off
// unless asked for), parentheses and the rest literally, but still replaces "%NAME%" by the
// variable's value. So every '%' stands outside the quotes, between two quoted pieces: the text
// between two '%' then starts and ends with a quote, which no variable's name does, and cmd.exe
// leaves it as it is. grelmota-command reads the touching pieces as one word, '%' as a plain
// character.
//
// A byte that no name holds is written as '|', which no name holds either and which neither
// interpreter reads as anything but a character of the name: such a name names no file for
// both, where cmd.exe would otherwise have dropped a quote and found a file of another name.
std::string WindowsProcesses::quoteFileName(const std::string& name) {
  std::string quoted;
  bool open = false;
  for (const char c : name) {
    if (c == '%') {
      if (open) quoted += '"';
      open = false;
      quoted += '%';
      continue;
    }
    if (!open) quoted += '"';
    open = true;
    quoted += noNameHolds(static_cast<unsigned char>(c)) ? '|' : c;
  }
  if (open) quoted += '"';
  return quoted;
}

}  // namespace grelmota
