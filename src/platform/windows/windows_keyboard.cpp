#include "windows_keyboard.h"

#include <array>

namespace grelmota {
namespace {

enum class Mode : std::uint8_t { watching, suspended, keyWait };

// Shared with the control handler, which the system calls on a thread of its own.
struct KeyboardState {
  std::mutex lock;
  std::vector<KeyRequest> requests;
  volatile std::sig_atomic_t pending = 0;
  Mode mode = Mode::watching;
  HANDLE breakEvent = nullptr;
  HANDLE waitingThread = nullptr;  // of the BreakCancelsWait that lives
};
KeyboardState state;

BOOL WINAPI controlHandler(DWORD event) {
  return WindowsKeyboard::onControlEvent(event);
}

void record(KeyRequest request) {
  state.requests.push_back(request);
  state.pending = 1;
}

// How often the watch looks again while keys that are not its own wait in the input, and at
// the latest while none do.
constexpr DWORD kWatchIntervalMs = 20;
constexpr DWORD kIdleMs = 100;

bool isCtrlP(const KEY_EVENT_RECORD& key) {
  const DWORD ctrl = LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED;
  const DWORD alt = LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED;
  const bool ctrlHeld = (key.dwControlKeyState & ctrl) != 0;
  const bool altHeld = (key.dwControlKeyState & alt) != 0;
  // A terminal that only sends characters gives Ctrl+P as the character 16.
  return !altHeld && ((ctrlHeld && key.wVirtualKeyCode == 'P') || key.uChar.UnicodeChar == 0x10);
}

}  // namespace

KeyEventKind classifyKeyEvent(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT) return KeyEventKind::other;
  const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
  const bool request = key.wVirtualKeyCode == VK_PAUSE || isCtrlP(key);
  if (!request) return KeyEventKind::other;
  if (!key.bKeyDown) return KeyEventKind::requestKeyUp;
  return key.wVirtualKeyCode == VK_PAUSE ? KeyEventKind::pauseRequest : KeyEventKind::echoRequest;
}

bool endsKeyWait(const INPUT_RECORD& event) {
  if (event.EventType != KEY_EVENT || !event.Event.KeyEvent.bKeyDown) return false;
  switch (event.Event.KeyEvent.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_LSHIFT:
    case VK_RSHIFT:
    case VK_LCONTROL:
    case VK_RCONTROL:
    case VK_LMENU:
    case VK_RMENU:
    case VK_LWIN:
    case VK_RWIN:
    case VK_INSERT:
    case VK_PAUSE:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
      return false;
    default:
      return true;
  }
}

BOOL WindowsKeyboard::onControlEvent(DWORD event) {
  // Closing the console, logging off and shutting down end the process as the system does.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  const std::lock_guard held(state.lock);
  if (state.mode == Mode::watching) {
    record(KeyRequest::breakRun);
    if (state.waitingThread != nullptr) ::CancelSynchronousIo(state.waitingThread);
  }
  // While a command runs the key is the interpreter's; otherwise it also ends a wait.
  if (state.mode != Mode::suspended && state.breakEvent != nullptr) ::SetEvent(state.breakEvent);
  return TRUE;
}

HANDLE WindowsKeyboard::breakEvent() {
  return state.breakEvent;
}

bool WindowsKeyboard::breakPending() {
  return state.breakEvent != nullptr && ::WaitForSingleObject(state.breakEvent, 0) == WAIT_OBJECT_0;
}

BreakCancelsWait::BreakCancelsWait() {
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                         &thread_, THREAD_TERMINATE, FALSE, 0)) {
    thread_ = nullptr;
    return;
  }
  const std::lock_guard held(state.lock);
  state.waitingThread = thread_;
}

BreakCancelsWait::~BreakCancelsWait() {
  if (thread_ == nullptr) return;
  {
    const std::lock_guard held(state.lock);
    state.waitingThread = nullptr;
  }
  ::CloseHandle(thread_);
}

WindowsKeyboard::WindowsKeyboard() : stopEvent_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  {
    const std::lock_guard held(state.lock);
    state.requests.clear();
    state.pending = 0;
    state.mode = Mode::watching;
    if (state.breakEvent == nullptr)
      state.breakEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ::SetConsoleCtrlHandler(controlHandler, TRUE);
  // The keys come from the console also when standard input is redirected, as Ctrl+C does.
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) {
    input = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode)) {
      if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
      input = nullptr;
    }
    ownsInput_ = input != nullptr;
  }
  if (stopEvent_ != nullptr && input != nullptr) {
    input_ = input;
    watcher_ = std::thread([this] { watch(); });
  }
}

WindowsKeyboard::~WindowsKeyboard() {
  if (watcher_.joinable()) {
    ::SetEvent(stopEvent_);
    watcher_.join();
  }
  ::SetConsoleCtrlHandler(controlHandler, FALSE);
  if (stopEvent_ != nullptr) ::CloseHandle(stopEvent_);
  if (ownsInput_) ::CloseHandle(input_);
}

const volatile std::sig_atomic_t& WindowsKeyboard::requestFlag() {
  return state.pending;
}

std::vector<KeyRequest> WindowsKeyboard::takeRequests() {
  const std::lock_guard held(state.lock);
  state.pending = 0;
  ::ResetEvent(state.breakEvent);
  std::vector<KeyRequest> taken;
  taken.swap(state.requests);
  return taken;
}

void WindowsKeyboard::suspendWatch() {
  // A take of the watch that has begun puts its keys back before the interpreter reads them.
  const auto input = holdInput();
  const std::lock_guard held(state.lock);
  state.mode = Mode::suspended;
  state.requests.clear();
  state.pending = 0;
}

void WindowsKeyboard::resumeWatch() {
  const std::lock_guard held(state.lock);
  state.mode = Mode::watching;
  state.requests.clear();
  state.pending = 0;
  ::ResetEvent(state.breakEvent);
}

void WindowsKeyboard::beginKeyWait() {
  const auto input = holdInput();
  const std::lock_guard held(state.lock);
  state.mode = Mode::keyWait;
  ::ResetEvent(state.breakEvent);
}

void WindowsKeyboard::endKeyWait() {
  const std::lock_guard held(state.lock);
  state.mode = Mode::watching;
  // The break that ended the wait is spent: it must neither cut the console's next write nor
  // end the next wait for another run at once.
  ::ResetEvent(state.breakEvent);
}

std::unique_lock<std::mutex> WindowsKeyboard::holdInput() {
  return std::unique_lock<std::mutex>(inputLock_);
}

void WindowsKeyboard::watch() {
  // How many events at the front of the input the watch has looked at and left there.
  DWORD seen = 0;
  while (true) {
    bool watching = false;
    {
      const std::lock_guard held(state.lock);
      watching = state.mode == Mode::watching;
    }
    DWORD count = 0;
    if (watching && ::GetNumberOfConsoleInputEvents(input_, &count)) {
      if (count != seen) seen = count == 0 ? 0 : takeRequestKeys();
      if (count == 0) {
        // Nothing waits: sleep until a key comes. The wait is bounded, so that a console that
        // misses a signal only delays the watch.
        const std::array<HANDLE, 2> waited = {stopEvent_, input_};
        const DWORD woken = ::WaitForMultipleObjects(2, waited.data(), FALSE, kIdleMs);
        if (woken == WAIT_OBJECT_0) return;
        if (woken != WAIT_FAILED) continue;
      }
    } else {
      seen = 0;
    }
    if (::WaitForSingleObject(stopEvent_, kWatchIntervalMs) != WAIT_TIMEOUT) return;
  }
}

// Takes the pause and echo keys out of the console's input and puts every other event back
// in its order. Returns how many events it looked at and left in the input; events that came
// meanwhile are looked at next time.
DWORD WindowsKeyboard::takeRequestKeys() {
  const auto input = holdInput();
  {
    const std::lock_guard held(state.lock);
    if (state.mode != Mode::watching) return 0;
  }
  DWORD count = 0;
  if (!::GetNumberOfConsoleInputEvents(input_, &count) || count == 0) return 0;
  std::vector<INPUT_RECORD> events(count);
  DWORD peeked = 0;
  if (!::PeekConsoleInputW(input_, events.data(), count, &peeked)) return 0;
  events.resize(peeked);
  bool anyRequest = false;
  for (const INPUT_RECORD& event : events) {
    anyRequest = anyRequest || classifyKeyEvent(event) != KeyEventKind::other;
  }
  if (!anyRequest) return peeked;
  DWORD read = 0;
  if (!::ReadConsoleInputW(input_, events.data(), peeked, &read)) return 0;
  std::vector<INPUT_RECORD> kept;
  {
    const std::lock_guard held(state.lock);
    for (DWORD i = 0; i < read; ++i) {
      switch (classifyKeyEvent(events[i])) {
        case KeyEventKind::pauseRequest:
          record(KeyRequest::pause);
          break;
        case KeyEventKind::echoRequest:
          record(KeyRequest::echo);
          break;
        case KeyEventKind::requestKeyUp:
          break;
        case KeyEventKind::other:
          kept.push_back(events[i]);
          break;
      }
    }
  }
  DWORD written = 0;
  if (!kept.empty()) {
    ::WriteConsoleInputW(input_, kept.data(), static_cast<DWORD>(kept.size()), &written);
  }
  return written;
}

}  // namespace grelmota
