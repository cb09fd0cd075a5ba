// The console on POSIX: standard output gathered into whole writes, report texts shown in the
// terminal's character set, the cursor column from the terminal's position report, and keys
// read from the terminal without echo.
#pragma once

#include <array>
#include <span>
#include <string>

#include "platform/platform.h"

namespace grelmota {

enum class TerminalCharset : std::uint8_t { utf8, latin1 };

// The character set named by the locale settings (LC_ALL, LC_CTYPE, LANG): Latin-1 where the
// locale names it, UTF-8 otherwise, as nearly every terminal today uses.
TerminalCharset terminalCharsetFromLocale();

// How `text` shows on a terminal: a report in code page 437 is converted to `charset`; an item
// keeps its bytes, but control bytes, which would move the cursor or drive the terminal,
// show as "?".
std::string terminalText(std::string_view text, TextKind kind, TerminalCharset charset);

// Writes the pieces of a report straight to standard output, shown as the console shows
// reports, without allocating: the last words of a run that has no memory left.
void writeReportUnbuffered(std::span<const std::string_view> pieces);

class PosixConsole final : public Console {
 public:
  PosixConsole();
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;
  ~PosixConsole() override { flush(); }

  bool outputIsConsole() override { return outputIsTerminal_; }
  bool inputIsConsole() override { return inputIsTerminal_; }
  int width() override;
  int cursorColumn() override;
  void write(std::string_view bytes, TextKind kind) override;
  void flush() override;
  void emptyKeyboardBuffer() override;
  void waitForKey() override;
  void pauseBriefly() override;

 private:
  void gather(std::string_view bytes);

  bool outputIsTerminal_;
  bool inputIsTerminal_;
  TerminalCharset charset_;
  std::array<char, 8192> buffer_{};
  std::size_t pending_ = 0;
};

}  // namespace grelmota
