// The interpreter's reading of a command text: any text is either one command with the right
// number of names or refused, never a crash; and a name in double quotes, its quotes doubled,
// always comes back as exactly that one name, also in the very copy command that grelmota
// gives its interpreter.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "command_line.h"
#include "platform/posix/posix_processes.h"
#include "staging.h"

namespace {

namespace cmd = grelmota::command;

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "finding: %s\ncommand text (%zu bytes): ", what, text.size());
  for (const char c : text) std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

void checkShape(std::string_view text) {
  const cmd::ParseResult result = cmd::parseCommandLine(text);
  if (result.ok() != (result.error == cmd::ParseError::None)) {
    finding("a result that is neither a command nor an error", text);
  }
  if (!result.ok()) return;
  const std::size_t wanted = result.command->verb == cmd::Verb::Copy ? 2 : 1;
  if (result.command->operands.size() != wanted) finding("wrong number of names", text);
}

// `name` in quotes is the source of a copy; `destination` and the redirection are as given.
void checkQuoted(const std::string& text, const std::string& name, std::string_view destination,
                 bool toNull) {
  const cmd::ParseResult result = cmd::parseCommandLine(text);
  if (!result.ok()) finding("a quoted name was refused", text);
  const cmd::Command& command = *result.command;
  if (command.verb != cmd::Verb::Copy || command.operands.size() != 2) {
    finding("not a copy of one name", text);
  }
  if (command.operands[0].text != name) finding("the quoted name came back changed", text);
  if (command.operands[1].text != destination) finding("the destination changed", text);
  const bool redirected = command.output.mode == cmd::RedirectMode::Truncate;
  if (redirected != toNull || (toNull && !command.output.nullDevice)) {
    finding("the redirection changed", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  checkShape(raw);

  // A name as the program can have one: no NUL (it ends the command tail), never empty.
  std::string name = raw;
  std::erase(name, '\0');
  if (name.empty()) return 0;
  std::string quoted;
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += c;
  }
  checkQuoted("copy \"" + quoted + "\" x", name, "x", false);
  static grelmota::PosixProcesses processes = [] {
    sigset_t none;
    sigemptyset(&none);
    return grelmota::PosixProcesses(none);
  }();
  checkQuoted(grelmota::copyCommandFor(processes, name).text, name, "grelmota.inp", true);
  return 0;
}
