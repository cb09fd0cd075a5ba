#include "windows_console.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "windows_keyboard.h"
#include "windows_text.h"

namespace grelmota {
namespace {

constexpr DWORD kKeyPromptPauseMs = 100;
// How often a key wait looks at the input again while other keys wait there.
constexpr DWORD kKeyLookMs = 20;
constexpr DWORD kKeyIdleMs = 100;
// Gathered text goes out when this much has come together, and at every flush.
constexpr std::size_t kGatherLimit = 8192;
// Older consoles take at most about 64 KiB per call.
constexpr std::size_t kConsoleChunk = 8192;

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

int bufferWidth(HANDLE handle) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
      !::GetConsoleScreenBufferInfo(handle, &info) || info.dwSize.X <= 0) {
    return 0;
  }
  return info.dwSize.X;
}

// How one write to an output that is not the console ended.
enum class WriteEnd : std::uint8_t { written, breakPending, cancelled, failed };

// One write that waits while the other end does not take the bytes (a pipe nobody reads, a
// share that does not answer): not made while a break is pending, cancelled by one that comes
// during it.
WriteEnd writeWaiting(HANDLE handle, std::string_view bytes, DWORD& count) {
  // Registered before the look at the break, so that a break after the look cancels the write.
  const BreakCancelsWait cancellable;
  if (WindowsKeyboard::breakPending()) return WriteEnd::breakPending;
  if (::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr)) {
    return count > 0 ? WriteEnd::written : WriteEnd::failed;
  }
  return ::GetLastError() == ERROR_OPERATION_ABORTED ? WriteEnd::cancelled : WriteEnd::failed;
}

// One write of what a pipe takes at once: the pipe is in its non-blocking mode for this write
// only, since other programs may share the handle. What is no pipe takes nothing.
bool writeAtOnce(HANDLE handle, std::string_view bytes, DWORD& count) {
  DWORD mode = PIPE_READMODE_BYTE | PIPE_WAIT;
  if (::GetNamedPipeHandleState(handle, &mode, nullptr, nullptr, nullptr, nullptr, 0)) {
    mode &= PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
  }
  DWORD atOnce = (mode & PIPE_READMODE_MESSAGE) | PIPE_NOWAIT;
  if (!::SetNamedPipeHandleState(handle, &atOnce, nullptr, nullptr)) return false;
  const BOOL written =
      ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
  ::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr);
  return written != FALSE && count > 0;
}

// Writes `bytes` to an output that is not the console: a pipe, a file, a device. While
// `mayWait` holds and no break is pending, it waits for the other end, and a break ends that
// wait; otherwise a pipe gets what it takes at once and anything else nothing. Returns whether
// it dropped text for a break. Text that cannot be written for another reason (a pipe whose
// reader has ended, a full disk) is lost too; the run goes on.
bool writeBytes(HANDLE handle, std::string_view bytes, bool mayWait) {
  while (!bytes.empty()) {
    DWORD count = 0;
    switch (mayWait ? writeWaiting(handle, bytes, count) : WriteEnd::breakPending) {
      case WriteEnd::written:
        break;
      case WriteEnd::failed:
        return false;
      case WriteEnd::cancelled:
        // The write may have put part of the text out without telling how much: the rest is
        // dropped whole, so that nothing shows twice.
        return true;
      case WriteEnd::breakPending:
        mayWait = false;
        if (!writeAtOnce(handle, bytes, count)) return true;
        break;
    }
    bytes.remove_prefix(std::min<std::size_t>(count, bytes.size()));
  }
  return false;
}

// Writes to the console in pieces that every console takes. A console whose output is paused
// (a selection in its window) makes the write wait; a break ends that wait and drops the rest
// of this text. The next text waits again, since a console shows it as soon as it goes on.
void writeConsole(HANDLE handle, std::wstring_view text) {
  while (!text.empty()) {
    DWORD count = 0;
    const auto chunk = static_cast<DWORD>(std::min(text.size(), kConsoleChunk));
    const BreakCancelsWait cancellable;
    if (!::WriteConsoleW(handle, text.data(), chunk, &count, nullptr) || count == 0) return;
    text.remove_prefix(std::min<std::size_t>(count, text.size()));
  }
}

// The console's own input, also when standard input is redirected; null when there is none.
HANDLE openConsoleInput() {
  const HANDLE handle =
      ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Takes the event at `index` out of the console's input: the events before it were read with
// it and go back in their order.
void takeEvent(HANDLE input, std::vector<INPUT_RECORD>& events, DWORD count, DWORD index) {
  DWORD read = 0;
  if (!::ReadConsoleInputW(input, events.data(), count, &read) || read <= index) return;
  events.erase(events.begin() + index);
  events.resize(read - 1);
  DWORD written = 0;
  if (!events.empty()) {
    ::WriteConsoleInputW(input, events.data(), static_cast<DWORD>(events.size()), &written);
  }
}

// Waits for a key press made after the wait began and takes only that one out of the console's
// input: keys typed before, releases and presses that only change the keyboard's state stay
// there for the next program. A break (the event) ends the wait too.
void awaitNewKey(HANDLE input, HANDLE breakEvent) {
  DWORD known = 0;
  if (!::GetNumberOfConsoleInputEvents(input, &known)) return;
  std::vector<INPUT_RECORD> events;
  while (true) {
    DWORD count = 0;
    if (!::GetNumberOfConsoleInputEvents(input, &count)) return;
    if (count < known) known = count;
    if (count > known) {
      events.resize(count);
      DWORD peeked = 0;
      if (!::PeekConsoleInputW(input, events.data(), count, &peeked)) return;
      for (DWORD i = known; i < peeked; ++i) {
        if (endsKeyWait(events[i])) {
          takeEvent(input, events, peeked, i);
          return;
        }
      }
      known = peeked;
    }
    if (known == 0) {
      // Nothing waits: sleep until input comes, or a moment at most, in case the console
      // misses a signal.
      const std::array<HANDLE, 2> waited = {input, breakEvent};
      const DWORD woken = ::WaitForMultipleObjects(2, waited.data(), FALSE, kKeyIdleMs);
      if (woken != WAIT_OBJECT_0 && woken != WAIT_TIMEOUT) return;
    } else if (::WaitForSingleObject(breakEvent, kKeyLookMs) != WAIT_TIMEOUT) {
      return;
    }
  }
}

}  // namespace

std::wstring consoleText(std::string_view text, TextKind kind) {
  if (kind == TextKind::report) return fromCodePage437(text);
  std::wstring shown = toUtf16(text);
  for (wchar_t& c : shown) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = L'?';
  }
  return shown;
}

void writeReportUnbuffered(std::span<const std::string_view> pieces) {
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const bool console = isConsole(output);
  std::array<wchar_t, 512> shown{};
  std::array<char, 512> bytes{};
  std::size_t size = 0;
  for (const std::string_view piece : pieces) {
    for (const char c : piece) {
      if (size == bytes.size()) break;
      bytes[size] = c;
      shown[size] = fromCodePage437(static_cast<unsigned char>(c));
      ++size;
    }
  }
  if (console) {
    writeConsole(output, {shown.data(), size});
  } else {
    writeBytes(output, {bytes.data(), size}, true);
  }
}

WindowsConsole::WindowsConsole(WindowsKeyboard& keyboard)
    : keyboard_(keyboard),
      output_(::GetStdHandle(STD_OUTPUT_HANDLE)),
      input_(::GetStdHandle(STD_INPUT_HANDLE)),
      outputIsConsole_(isConsole(output_)),
      inputIsConsole_(isConsole(input_)) {}

// The screen buffer's width: of standard output, else of standard error, else of the console
// the program runs in, else 80.
int WindowsConsole::width() {
  for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (const int columns = bufferWidth(::GetStdHandle(which)); columns > 0) return columns;
  }
  const HANDLE screen =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (screen != INVALID_HANDLE_VALUE) {
    const int columns = bufferWidth(screen);
    ::CloseHandle(screen);
    if (columns > 0) return columns;
  }
  return 80;
}

int WindowsConsole::cursorColumn() {
  if (!outputIsConsole_) return -1;
  flush();
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!::GetConsoleScreenBufferInfo(output_, &info)) return -1;
  return info.dwCursorPosition.X;
}

void WindowsConsole::write(std::string_view bytes, TextKind kind) {
  if (outputIsConsole_) {
    shown_ += consoleText(bytes, kind);
    if (shown_.size() >= kGatherLimit) flush();
  } else {
    bytes_ += bytes;
    if (bytes_.size() >= kGatherLimit) flush();
  }
}

void WindowsConsole::flush() {
  if (!shown_.empty()) {
    writeConsole(output_, shown_);
    shown_.clear();
  }
  if (!bytes_.empty()) {
    // Once a break has cut a write short, the run is ending: no later text waits for the
    // output, so that the run ends and gives the folder back even when nobody ever reads.
    if (writeBytes(output_, bytes_, !cutByBreak_)) cutByBreak_ = true;
    bytes_.clear();
  }
}

void WindowsConsole::emptyKeyboardBuffer() {
  if (!inputIsConsole_) return;
  const auto held = keyboard_.holdInput();
  ::FlushConsoleInputBuffer(input_);
}

void WindowsConsole::waitForKey() {
  HANDLE input = inputIsConsole_ ? input_ : openConsoleInput();
  if (input == nullptr) return;
  keyboard_.beginKeyWait();
  DWORD mode = 0;
  const bool moded = ::GetConsoleMode(input, &mode) != 0;
  // Ctrl+C is a key like any other here; nothing is echoed.
  if (moded) {
    ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                                       ENABLE_ECHO_INPUT));
  }
  awaitNewKey(input, WindowsKeyboard::breakEvent());
  if (moded) ::SetConsoleMode(input, mode);
  keyboard_.endKeyWait();
  if (input != input_) ::CloseHandle(input);
}

void WindowsConsole::pauseBriefly() {
  ::Sleep(kKeyPromptPauseMs);
}

}  // namespace grelmota
