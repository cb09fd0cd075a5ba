// grelmota-command.exe: the small command interpreter that stages grelmota's input.
// Run as `grelmota-command /C command text`; see README.md in the folder above.
//
// The command text is the rest of the system's command line exactly as it was written: the C
// runtime's splitting into arguments would take quotes away that the command's own words
// need.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "interpreter.h"
#include "messages.h"
#include "wide_text.h"

namespace {

namespace cmd = grelmota::command;

[[noreturn]] void onTerminate() noexcept {
  cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kInternalError);
  std::_Exit(cmd::kExitFailed);
}

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// The command line less the program's name, as the C runtime skips it: a quoted first word,
// or everything up to the first blank or tab.
std::wstring_view commandTail(std::wstring_view line) {
  if (!line.empty() && line[0] == L'"') {
    const std::size_t close = line.find(L'"', 1);
    return close == std::wstring_view::npos ? std::wstring_view{} : line.substr(close + 1);
  }
  std::size_t at = 0;
  while (at < line.size() && !isBlank(line[at])) ++at;
  return line.substr(at);
}

// `/C` (any case) and the command text behind it, as the portable part takes them. The switch
// stands apart from the text by blanks; leading blanks of the text mean nothing to the parser.
int runTail(std::wstring_view tail) {
  std::size_t at = 0;
  while (at < tail.size() && isBlank(tail[at])) ++at;
  tail.remove_prefix(at);
  const bool switchFirst = tail.size() >= 2 && tail[0] == L'/' &&
                           (tail[1] == L'C' || tail[1] == L'c') &&
                           (tail.size() == 2 || isBlank(tail[2]));
  if (!switchFirst) {
    const char* const none[] = {""};
    return cmd::runArguments({none, 0}, cmd::os::standardOutput());
  }
  const std::string text = cmd::windows::toUtf8(tail.substr(tail.size() == 2 ? 2 : 3));
  const char* const args[] = {"/C", text.c_str()};
  return cmd::runArguments(args, cmd::os::standardOutput());
}

}  // namespace

int main() {
  std::set_terminate(onTerminate);
  try {
    return runTail(commandTail(GetCommandLineW()));
  } catch (const std::bad_alloc&) {
    cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kOutOfMemory);
  } catch (...) {
    cmd::writeMessage(cmd::os::standardOutput(), cmd::messages::kInternalError);
  }
  return cmd::kExitFailed;
}
