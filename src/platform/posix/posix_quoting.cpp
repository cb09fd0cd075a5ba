// How a file name stands in a command text for grelmota-command on POSIX.
#include "posix_processes.h"

namespace grelmota {

// Inside double quotes the interpreter gives no character a meaning of its own; a quote of the
// name itself is doubled.
std::string PosixProcesses::quoteFileName(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace grelmota
