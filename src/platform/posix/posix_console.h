// The console on POSIX: standard output gathered into whole writes, report texts shown in the
// terminal's character set, the cursor column from the terminal's position report, and keys
// read from the terminal without echo.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <span>
#include <string>

#include "platform/platform.h"
#include "platform/posix/posix_terminal.h"

namespace grelmota {

enum class TerminalCharset : std::uint8_t { utf8, latin1 };

// The character set named by the locale settings (LC_ALL, LC_CTYPE, LANG): Latin-1 where the
// locale names it, UTF-8 otherwise, as nearly every terminal today uses.
TerminalCharset terminalCharsetFromLocale();

// How `text` shows on a terminal: a report in code page 437 is converted to `charset`; an item
// keeps its bytes, but control characters (C0, DEL and C1 in `charset`), which would move the
// cursor or drive the terminal, show as "?".
std::string terminalText(std::string_view text, TextKind kind, TerminalCharset charset);

// What the terminal sends while its cursor report is awaited, taken apart: the report
// ESC [ row ; column R, and the bytes the user typed before or around it.
class CursorReportReader {
 public:
  // Takes one byte; true when it completes a report.
  bool take(char c);
  // The reported column, from 0; -1 when the report named none.
  int column() const { return column_; }
  // The bytes that were not part of a report, in the order they came, a report begun but not
  // completed included.
  std::string typed() const { return typed_ + candidate_; }

 private:
  bool continuesReport(char c) const;

  std::string candidate_;
  std::string typed_;
  int column_ = -1;
};

class PosixConsole final : public Console {
 public:
  // `breakPending`: raised while a break waits that the run will act on; it ends a console write
  // that waits.
  explicit PosixConsole(const volatile std::sig_atomic_t& breakPending);
  PosixConsole(const PosixConsole&) = delete;
  PosixConsole& operator=(const PosixConsole&) = delete;
  ~PosixConsole() override;

  bool outputIsConsole() override { return outputIsTerminal_; }
  bool inputIsConsole() override { return inputIsTerminal_; }
  int width() override;
  int cursorColumn() override;
  void write(std::string_view bytes, TextKind kind) override;
  void lineEnded() override;
  void flush() override;
  void emptyKeyboardBuffer() override;
  void waitForKey() override;
  void pauseBriefly() override;

 private:
  friend void writeReportUnbuffered(std::span<const std::string_view> pieces);
  enum class Query : std::uint8_t { allowed, outstanding, givenUp };

  void gather(std::string_view bytes);
  void writePending();
  void writeOut(std::string_view bytes);
  bool mayQueryCursor() const;
  bool readCursorReport(std::chrono::steady_clock::time_point until);
  void takeLateCursorReport(std::chrono::steady_clock::time_point until);
  void endCursorQuery(Query next);

  const volatile std::sig_atomic_t& breakPending_;
  bool cutByBreak_ = false;
  bool outputIsTerminal_;
  bool inputIsTerminal_;
  TerminalCharset charset_;
  // Left unset: only the front that pending_ counts holds text, and setting all of it would
  // touch four pages more before each command's child is forked from them.
  std::array<char, 16384> buffer_;
  std::size_t pending_ = 0;
  std::int64_t lastWriteMs_;

  // A cursor query whose answer has not come yet keeps the terminal without echo, so that a
  // late answer is neither shown nor left for the shell; typed bytes read meanwhile go back
  // into the terminal's input when the query ends.
  Query query_ = Query::allowed;
  std::optional<RawTerminal> queryTerminal_;
  CursorReportReader report_;
  std::chrono::steady_clock::time_point answerDeadline_;
};

}  // namespace grelmota
