// Parsing of the interpreter's command text into one command.
//
// The text is untrusted (it carries a user's file name), so the parser only ever
// understands it as one COPY or DEL/ERASE command with an optional output
// redirection, or refuses it. It runs nothing and expands nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grelmota::command {

enum class Verb { Copy, Delete };

// A file name as written on the command line (quotes removed) and the path it stands for on
// this system (os::systemPath).
struct Name {
  std::string text;
  std::string path;
};

enum class RedirectMode { None, Truncate, Append };

struct Redirection {
  RedirectMode mode = RedirectMode::None;
  bool nullDevice = false;  // target is NUL: the messages are discarded
  Name target;
};

struct Command {
  Verb verb = Verb::Copy;
  std::vector<Name> operands;
  Redirection output;
};

enum class ParseError {
  None,
  Empty,              // nothing but blanks
  Syntax,             // misplaced or doubled redirection, NUL byte, handle number
  UnterminatedQuote,  // a double quote that is never closed
  Unsupported,        // '|', '&' or '<' outside quotes: pipes, chains, input
  JoinFiles,          // '+' outside quotes in a COPY name
  UnknownCommand,     // first word is not COPY, DEL or ERASE; see `word`
  OperandCount,       // COPY needs two names, DEL/ERASE one
};

struct ParseResult {
  std::optional<Command> command;
  ParseError error = ParseError::None;
  std::string word;  // the offending command word for UnknownCommand

  [[nodiscard]] bool ok() const { return command.has_value(); }
};

// Understands `text` as exactly one command or reports why not. Never throws
// anything but std::bad_alloc.
//
// Words are separated by blanks (byte 32 only). Inside double quotes every byte is
// literal, and a doubled quote stands for one quote character; quoted and unquoted
// pieces that touch form one word. Outside quotes, '>' and '>>' redirect the
// messages to the following word.
[[nodiscard]] ParseResult parseCommandLine(std::string_view text);

// Maps a name to a POSIX path: '\' and '/' separate folders; a leading drive letter
// "X:" is dropped, so "X:\" or "X:/" is the root and "X:" alone is the current
// folder. An empty name stays empty.
[[nodiscard]] std::string toPosixPath(std::string_view name);

// True for the null device's name: NUL, any case, with or without a trailing ':'.
[[nodiscard]] bool isNullDeviceName(std::string_view name);

// ASCII-only case folding, as the file lookup uses it: a-z and A-Z compare equal,
// every other byte compares exactly.
[[nodiscard]] bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace grelmota::command
