#include "posix_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform/code_page_437.h"

namespace grelmota {
namespace {

using Clock = std::chrono::steady_clock;

// How long the run waits for the terminal's answer to the cursor position request before it
// goes on, and until when after the request a late answer is still awaited, at the latest at
// the end of the run. A terminal that never answers costs no more than the second.
constexpr auto kCursorReportWait = std::chrono::milliseconds(150);
constexpr auto kLateCursorReport = std::chrono::milliseconds(1000);
constexpr auto kKeyPromptPause = std::chrono::milliseconds(100);
// How long the rest of a key's bytes may take to arrive.
constexpr int kKeySequenceMs = 30;
// Console text that is not a terminal's is gathered, but never held back longer than this.
constexpr std::int64_t kProgressMs = 100;

// Writes the UTF-8 bytes of `code` to `out`; returns their count.
std::size_t encodeUtf8(char32_t code, char* out) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | code >> 6);
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | code >> 12);
  out[1] = static_cast<char>(0x80 | (code >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (code & 0x3F));
  return 3;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it starts
// with none.
std::size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Appends how an item shows on the terminal: control characters as "?", everything else as
// it came (a byte that is no character of `charset` drives no terminal).
void appendShownItem(std::string_view text, TerminalCharset charset, std::string& shown) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F ||
        (charset == TerminalCharset::latin1 && byte >= 0x80 && byte <= 0x9F)) {
      shown += '?';
      ++i;
      continue;
    }
    std::size_t length = charset == TerminalCharset::utf8 ? utf8SequenceLength(text.substr(i)) : 1;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      shown += '?';
      i += 2;
      continue;
    }
    if (length == 0) length = 1;
    shown.append(text, i, length);
    i += length;
  }
}

// Writes how one byte of a report shows on the terminal to `out` (room for three bytes);
// returns the count.
std::size_t shownReportByte(char c, TerminalCharset charset, char* out) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x80) {
    out[0] = c;
    return 1;
  }
  const char16_t code = fromCodePage437(byte);
  if (charset == TerminalCharset::utf8) return encodeUtf8(code, out);
  out[0] = code < 0x100 ? static_cast<char>(code) : '?';
  return 1;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; j < part.size() && same; ++j) {
      const auto a = static_cast<unsigned char>(text[i + j]);
      const auto b = static_cast<unsigned char>(part[j]);
      same = (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
    }
    if (same) return true;
  }
  return false;
}

int terminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

// The coarse monotonic clock in milliseconds: cheap enough to ask at every console item.
std::int64_t coarseMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// How long a console write waits, in all, once a break is pending: a reader that is only slow
// takes the rest of the text within it, one that never reads costs the run no more.
constexpr std::int64_t kBreakGraceMs = 250;

// Whether `fd` takes a write now, without waiting.
bool takesWriteNow(int fd) {
  pollfd output{fd, POLLOUT, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & POLLOUT) != 0;
}

// Writes `bytes` to the console `fd`. While `mayWait` holds and no break is pending, it waits
// for a terminal or pipe that is full, also one that another program left non-blocking; only a
// console that has gone (a reader that has ended, a terminal hung up) loses the text, and the
// run goes on. Once a break is pending it writes only what the console takes within a moment
// (a reader that is only slow still gets the text and the break's report), and with `mayWait`
// false only what it takes at once, in pieces that a pipe with room takes whole. Returns
// whether it dropped text because it did not wait: a break cut the write short as it ends a
// file operation that waits.
bool writeToConsole(int fd, std::string_view bytes, const volatile std::sig_atomic_t& breakPending,
                    bool mayWait) {
  std::int64_t graceEnd = -1;
  // Whether the console takes more before the moment a pending break grants it has passed.
  const auto takesWithinGrace = [&] {
    if (!mayWait) return false;
    const std::int64_t now = coarseMilliseconds();
    if (graceEnd < 0) graceEnd = now + kBreakGraceMs;
    if (now >= graceEnd) return false;
    pollfd output{fd, POLLOUT, 0};
    return ::poll(&output, 1, static_cast<int>(graceEnd - now)) == 1 &&
           (output.revents & POLLOUT) != 0;
  };
  while (!bytes.empty()) {
    const bool waits = mayWait && breakPending == 0;
    if (!waits && !takesWriteNow(fd)) {
      if (takesWithinGrace()) continue;
      return true;
    }
    const std::size_t piece = waits ? bytes.size() : std::min<std::size_t>(bytes.size(), PIPE_BUF);
    const ssize_t count = ::write(fd, bytes.data(), piece);
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waits) {
        if (takesWithinGrace()) continue;
        return true;
      }
      pollfd output{fd, POLLOUT, 0};
      if (::poll(&output, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return false;
}

// Reads one byte; waits for it also on a terminal left non-blocking. `withinMs` < 0 waits as
// long as it takes; false when no byte came in time, at the end of input or at an error.
bool readByte(int fd, char& byte, int withinMs) {
  while (true) {
    if (withinMs >= 0) {
      pollfd input{fd, POLLIN, 0};
      const int ready = ::poll(&input, 1, withinMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t count = ::read(fd, &byte, 1);
    if (count == 1) return true;
    if (count == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input{fd, POLLIN, 0};
      if (::poll(&input, 1, withinMs) == 0) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Reads the rest of the key whose first byte is `first`: the escape sequence of an arrow or a
// function key (ESC [ ... final byte, ESC O x, ESC [ [ x), the key that Alt held with Escape
// sends behind it, or the further bytes of a character in UTF-8. Bytes that come later than a
// key's own are left for whoever reads next.
void readRestOfKey(int fd, char first, TerminalCharset charset) {
  char c = 0;
  if (first == '\x1b') {
    if (!readByte(fd, c, kKeySequenceMs)) return;  // the Escape key alone
    if (c == 'O') {
      readByte(fd, c, kKeySequenceMs);
      return;
    }
    if (c != '[') {
      readRestOfKey(fd, c, charset);
      return;
    }
    if (!readByte(fd, c, kKeySequenceMs)) return;
    if (c == '[') {
      readByte(fd, c, kKeySequenceMs);
      return;
    }
    while (c < 0x40 || c > 0x7E) {
      if (!readByte(fd, c, kKeySequenceMs)) return;
    }
    return;
  }
  if (charset != TerminalCharset::utf8) return;
  const auto lead = static_cast<unsigned char>(first);
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : 0;
  for (int i = 0; i < more; ++i) {
    if (!readByte(fd, c, kKeySequenceMs)) return;
  }
}

// Reads one key, waiting for it also when another program left the terminal non-blocking.
// A key that sends several bytes counts as one key: none of its bytes reaches the shell.
void readOneKey(int fd, TerminalCharset charset) {
  char key = 0;
  if (readByte(fd, key, -1)) readRestOfKey(fd, key, charset);
}

// Whether both standard handles are one terminal: only then does the answer to a request
// written to standard output come in on standard input.
bool inputAndOutputAreOneTerminal() {
  struct stat input {};
  struct stat output {};
  return ::fstat(STDIN_FILENO, &input) == 0 && ::fstat(STDOUT_FILENO, &output) == 0 &&
         input.st_rdev == output.st_rdev;
}

// Whether keys read with a cursor report can be put back into the terminal's input. The system
// allows it for the process's own controlling terminal unless its legacy switch is off, and for
// any terminal to a process that may administer the system; a filter of the system's may refuse
// it still. Asked with no byte to put back (a null address), the call fails with EFAULT exactly
// where it would have put one back, and puts nothing into the terminal.
bool typedKeysCanBePutBack() {
  return ::ioctl(STDIN_FILENO, TIOCSTI, nullptr) != 0 && errno == EFAULT;
}

// Puts bytes back into the terminal's input, as if typed again, so that the next reader gets
// them.
void putBackTyped(int fd, const std::string& bytes) {
  for (const char c : bytes) {
    if (::ioctl(fd, TIOCSTI, &c) != 0) return;
  }
}

}  // namespace

TerminalCharset terminalCharsetFromLocale() {
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    const std::string_view locale(value);
    if (containsIgnoringCase(locale, "8859-1") || containsIgnoringCase(locale, "88591") ||
        containsIgnoringCase(locale, "latin1")) {
      return TerminalCharset::latin1;
    }
    return TerminalCharset::utf8;
  }
  return TerminalCharset::utf8;
}

std::string terminalText(std::string_view text, TextKind kind, TerminalCharset charset) {
  std::string shown;
  shown.reserve(text.size());
  if (kind == TextKind::item) {
    appendShownItem(text, charset, shown);
    return shown;
  }
  for (const char c : text) {
    char bytes[3];
    shown.append(bytes, shownReportByte(c, charset, bytes));
  }
  return shown;
}

namespace {
// The console of the run, whose gathered text a report written around it must not overtake.
PosixConsole* runConsole = nullptr;
}  // namespace

void writeReportUnbuffered(std::span<const std::string_view> pieces) {
  static constexpr volatile std::sig_atomic_t kNoBreak = 0;
  if (runConsole != nullptr) runConsole->writePending();
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const TerminalCharset charset = terminalCharsetFromLocale();
  std::array<char, 512> line{};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    for (const char c : piece) {
      if (size + 3 > line.size()) break;
      if (terminal) {
        size += shownReportByte(c, charset, line.data() + size);
      } else {
        line[size++] = c;
      }
    }
  }
  const std::string_view report(line.data(), size);
  if (runConsole != nullptr) {
    runConsole->writeOut(report);
  } else {
    writeToConsole(STDOUT_FILENO, report, kNoBreak, true);
  }
}

bool CursorReportReader::continuesReport(char c) const {
  if (candidate_.size() == 1) return c == '[';
  if (candidate_.size() >= 24) return false;
  const bool semicolon = candidate_.find(';') != std::string::npos;
  const char last = candidate_.back();
  if (c >= '0' && c <= '9') return true;
  if (c == ';') return !semicolon && last != '[';
  return c == 'R' && semicolon && last != ';';
}

bool CursorReportReader::take(char c) {
  if (!candidate_.empty() && continuesReport(c)) {
    if (c != 'R') {
      candidate_ += c;
      return false;
    }
    int column = 0;
    for (std::size_t i = candidate_.find(';') + 1; i < candidate_.size(); ++i) {
      column = column * 10 + (candidate_[i] - '0');
    }
    column_ = column > 0 ? column - 1 : -1;
    candidate_.clear();
    return true;
  }
  // Not (or no longer) a report: what was taken for one was typed.
  typed_ += candidate_;
  candidate_.clear();
  if (c == '\x1b') {
    candidate_ = c;
  } else {
    typed_ += c;
  }
  return false;
}

PosixConsole::PosixConsole(const volatile std::sig_atomic_t& breakPending)
    : breakPending_(breakPending),
      outputIsTerminal_(::isatty(STDOUT_FILENO) == 1),
      inputIsTerminal_(::isatty(STDIN_FILENO) == 1),
      charset_(outputIsTerminal_ ? terminalCharsetFromLocale() : TerminalCharset::utf8),
      lastWriteMs_(coarseMilliseconds()) {
  runConsole = this;
}

PosixConsole::~PosixConsole() {
  flush();
  if (runConsole == this) runConsole = nullptr;
}

int PosixConsole::width() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    if (const int columns = terminalColumns(fd); columns > 0) return columns;
  }
  return 80;
}

bool PosixConsole::mayQueryCursor() const {
  if (!outputIsTerminal_ || !inputIsTerminal_ || query_ != Query::allowed) return false;
  // A job in the background may not change the terminal's settings (the terminal would stop
  // it); it keeps the column as it is.
  if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return false;
  // A terminal without a cursor cannot report it.
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  // Where keys typed around the answer could not be given back, the column is not worth them.
  return inputAndOutputAreOneTerminal() && typedKeysCanBePutBack();
}

// The request goes out only when no typed input is waiting: keys typed during a command are
// left for the shell. A key typed during the request's own short wait is read with the answer
// and put back behind it when the query ends.
int PosixConsole::cursorColumn() {
  if (!mayQueryCursor()) return -1;
  flush();
  queryTerminal_.emplace(STDIN_FILENO, true);
  int waiting = 0;
  // Without line editing every typed byte counts, a line not yet ended included.
  if (!queryTerminal_->active() || ::ioctl(STDIN_FILENO, FIONREAD, &waiting) != 0 || waiting > 0) {
    queryTerminal_.reset();
    return -1;
  }
  report_ = CursorReportReader{};
  writeOut("\x1b[6n");
  const auto asked = Clock::now();
  answerDeadline_ = asked + kLateCursorReport;
  query_ = Query::outstanding;
  if (readCursorReport(asked + kCursorReportWait)) {
    const int column = report_.column();
    endCursorQuery(Query::allowed);
    return column;
  }
  // The answer may still come: it is taken at the next line end, before anything reads the
  // terminal or a command runs, and at the end of the run.
  return -1;
}

// Reads what the terminal has sent until the report is complete or `until` has passed; true
// when the report came.
bool PosixConsole::readCursorReport(Clock::time_point until) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    char c = 0;
    if (!readByte(STDIN_FILENO, c, static_cast<int>(std::max<std::int64_t>(left.count(), 0)))) {
      return false;
    }
    if (report_.take(c)) return true;
  }
}

// A late answer, taken when it has come by `until`; a terminal that has not answered by the
// late deadline is given up. Either way it is not asked again in this run. The text gathered
// goes out before the wait.
void PosixConsole::takeLateCursorReport(Clock::time_point until) {
  if (query_ != Query::outstanding) return;
  writePending();
  if (readCursorReport(until) || Clock::now() >= answerDeadline_) endCursorQuery(Query::givenUp);
}

// Gives back what was typed around the answer, in its order, with the bytes typed after the
// answer behind it, and then the terminal's settings.
void PosixConsole::endCursorQuery(Query next) {
  std::string typed = report_.typed();
  int waiting = 0;
  if (::ioctl(STDIN_FILENO, FIONREAD, &waiting) == 0 && waiting > 0) {
    std::string after(static_cast<std::size_t>(waiting), '\0');
    const ssize_t got = ::read(STDIN_FILENO, after.data(), after.size());
    if (got > 0) typed.append(after, 0, static_cast<std::size_t>(got));
  }
  putBackTyped(STDIN_FILENO, typed);
  queryTerminal_.reset();
  report_ = CursorReportReader{};
  query_ = next;
}

void PosixConsole::gather(std::string_view bytes) {
  if (bytes.size() > buffer_.size() - pending_) {
    writePending();
    if (bytes.size() > buffer_.size()) {
      writeOut(bytes);
      return;
    }
  }
  std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
  pending_ += bytes.size();
}

void PosixConsole::write(std::string_view bytes, TextKind kind) {
  if (outputIsTerminal_) {
    gather(terminalText(bytes, kind, charset_));
  } else {
    gather(bytes);
  }
  // Whoever watches the console sees progress at least every tenth of a second.
  if (pending_ > 0 && coarseMilliseconds() - lastWriteMs_ >= kProgressMs) writePending();
}

// A terminal gets each line as it ends; a file or pipe gets larger writes.
void PosixConsole::lineEnded() {
  if (!outputIsTerminal_) return;
  writePending();
  takeLateCursorReport(Clock::now());
}

void PosixConsole::writePending() {
  if (pending_ == 0) return;
  writeOut({buffer_.data(), pending_});
  pending_ = 0;
}

// Once a break has cut a write short, the run is ending: no later text waits for the console
// either, so that the run ends and gives the folder back even when nobody ever reads.
void PosixConsole::writeOut(std::string_view bytes) {
  if (writeToConsole(STDOUT_FILENO, bytes, breakPending_, !cutByBreak_)) cutByBreak_ = true;
  lastWriteMs_ = coarseMilliseconds();
}

void PosixConsole::flush() {
  writePending();
  takeLateCursorReport(answerDeadline_);
}

void PosixConsole::emptyKeyboardBuffer() {
  if (!inputIsTerminal_) return;
  takeLateCursorReport(answerDeadline_);
  ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void PosixConsole::waitForKey() {
  takeLateCursorReport(answerDeadline_);
  int fd = STDIN_FILENO;
  if (!inputIsTerminal_) {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
  }
  {
    const RawTerminal raw(fd, false);
    if (raw.active()) readOneKey(fd, charset_);
  }
  if (fd != STDIN_FILENO) ::close(fd);
}

void PosixConsole::pauseBriefly() {
  std::this_thread::sleep_for(kKeyPromptPause);
}

}  // namespace grelmota
