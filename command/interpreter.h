// The interpreter proper: from the program's arguments to one command carried out.
#pragma once

#include <span>
#include <string_view>

#include "file_system.h"

namespace grelmota::command {

// Exit statuses: the command did what it says, or it did not (refused or failed).
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;

// Runs `/C text...` (the program's arguments without its name). The text may come as
// one argument or split over several, which are joined by single blanks. Messages
// go to `out` or where the command redirects them; nothing goes anywhere else.
[[nodiscard]] int runArguments(std::span<const char* const> args, os::Handle out);

// Parses and carries out one command text.
[[nodiscard]] int runCommandText(std::string_view text, os::Handle out);

// Writes one message line (CR LF ended) to `out`, "TEXT - NAME" when a name is given.
// Write errors are ignored: there is no other place to report them.
void writeMessage(os::Handle out, std::string_view text, std::string_view name = {});

}  // namespace grelmota::command
