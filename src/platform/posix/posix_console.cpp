#include "posix_console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace grelmota {
namespace {

// How long the terminal may take to answer the cursor position request.
constexpr int kCursorReportTimeoutMs = 150;
constexpr auto kKeyPromptPause = std::chrono::milliseconds(100);
// How long the rest of a key's escape sequence may take to arrive.
constexpr int kKeySequenceMs = 30;

// Unicode code points of code page 437, bytes 128 to 255.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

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

// Writes how one byte of a text shows on the terminal to `out` (room for three bytes);
// returns the count.
std::size_t shownByte(char c, TextKind kind, TerminalCharset charset, char* out) {
  const auto byte = static_cast<unsigned char>(c);
  if (kind == TextKind::item) {
    out[0] = byte < 0x20 || byte == 0x7F ? '?' : c;
    return 1;
  }
  if (byte < 0x80) {
    out[0] = c;
    return 1;
  }
  const char16_t code = kCp437High[byte - 0x80];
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

void writeAllTo(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t count = ::write(fd, data, size);
    if (count < 0 && errno == EINTR) continue;
    // A console that cannot take the text loses it; the run goes on.
    if (count <= 0) return;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
}

// Terminal settings for reading single keys: no line editing, no echo, and Ctrl+C a key like
// any other. Restores the previous settings when it goes.
class RawTerminal {
 public:
  RawTerminal(int fd, bool signalKeys) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | (signalKeys ? 0 : ISIG));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Reads one key, waiting for it also when another program left the terminal non-blocking.
// A key that sends a sequence (an arrow, a function key) counts as one key: the rest of its
// sequence is dropped, so that it does not reach the shell.
void readOneKey(int fd) {
  char key = 0;
  while (true) {
    if (::read(fd, &key, 1) >= 0) {
      if (key == '\x1b') {
        pollfd rest{fd, POLLIN, 0};
        ::poll(&rest, 1, kKeySequenceMs);
        ::tcflush(fd, TCIFLUSH);
      }
      return;
    }
    if (errno == EAGAIN) {
      pollfd input{fd, POLLIN, 0};
      if (::poll(&input, 1, -1) < 0 && errno != EINTR) return;
    } else if (errno != EINTR) {
      return;
    }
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
  for (const char c : text) {
    char bytes[3];
    shown.append(bytes, shownByte(c, kind, charset, bytes));
  }
  return shown;
}

void writeReportUnbuffered(std::span<const std::string_view> pieces) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  const TerminalCharset charset = terminalCharsetFromLocale();
  std::array<char, 512> line{};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    for (const char c : piece) {
      if (size + 3 > line.size()) break;
      if (terminal) {
        size += shownByte(c, TextKind::report, charset, line.data() + size);
      } else {
        line[size++] = c;
      }
    }
  }
  writeAllTo(STDOUT_FILENO, line.data(), size);
}

PosixConsole::PosixConsole()
    : outputIsTerminal_(::isatty(STDOUT_FILENO) == 1),
      inputIsTerminal_(::isatty(STDIN_FILENO) == 1),
      charset_(outputIsTerminal_ ? terminalCharsetFromLocale() : TerminalCharset::utf8) {}

int PosixConsole::width() {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO}) {
    if (const int columns = terminalColumns(fd); columns > 0) return columns;
  }
  return 80;
}

int PosixConsole::cursorColumn() {
  if (!outputIsTerminal_ || !inputIsTerminal_) return -1;
  // A job in the background may not change the terminal's settings (the terminal would stop
  // it); it keeps the column as it is.
  if (::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return -1;
  flush();
  const RawTerminal raw(STDIN_FILENO, true);
  if (!raw.active()) return -1;
  writeAllTo(STDOUT_FILENO, "\x1b[6n", 4);
  // The answer is ESC [ row ; column R.
  std::string answer;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kCursorReportTimeoutMs);
  while (answer.size() < 32 && (answer.empty() || answer.back() != 'R')) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char c = 0;
    if (::read(STDIN_FILENO, &c, 1) != 1) return -1;
    if (c == '\x1b') answer.clear();
    answer += c;
  }
  const std::size_t semicolon = answer.find(';');
  if (answer.size() < 6 || answer.compare(0, 2, "\x1b[") != 0 || semicolon == std::string::npos) {
    return -1;
  }
  int column = 0;
  for (std::size_t i = semicolon + 1; i + 1 < answer.size(); ++i) {
    if (answer[i] < '0' || answer[i] > '9' || column > 10000) return -1;
    column = column * 10 + (answer[i] - '0');
  }
  return column > 0 ? column - 1 : -1;
}

void PosixConsole::gather(std::string_view bytes) {
  if (bytes.size() > buffer_.size() - pending_) {
    flush();
    if (bytes.size() > buffer_.size()) {
      writeAllTo(STDOUT_FILENO, bytes.data(), bytes.size());
      return;
    }
  }
  std::memcpy(buffer_.data() + pending_, bytes.data(), bytes.size());
  pending_ += bytes.size();
}

void PosixConsole::write(std::string_view bytes, TextKind kind) {
  if (!outputIsTerminal_) {
    gather(bytes);
    return;
  }
  gather(terminalText(bytes, kind, charset_));
}

void PosixConsole::flush() {
  if (pending_ == 0) return;
  writeAllTo(STDOUT_FILENO, buffer_.data(), pending_);
  pending_ = 0;
}

void PosixConsole::emptyKeyboardBuffer() {
  if (inputIsTerminal_) ::tcflush(STDIN_FILENO, TCIFLUSH);
}

void PosixConsole::waitForKey() {
  int fd = STDIN_FILENO;
  if (!inputIsTerminal_) {
    fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
  }
  {
    const RawTerminal raw(fd, false);
    if (raw.active()) readOneKey(fd);
  }
  if (fd != STDIN_FILENO) ::close(fd);
}

void PosixConsole::pauseBriefly() {
  std::this_thread::sleep_for(kKeyPromptPause);
}

}  // namespace grelmota
