// The keyboard on Windows. Ctrl+C and Ctrl+Break reach the console control handler, which
// only records the break request. The Pause key and Ctrl+P (the pause and echo requests) are
// console input: a watch takes exactly those key events from the console's input and leaves
// every other key there for the next program.
#pragma once

#include <windows.h>

#include <csignal>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace grelmota {

// What one console input event is to the watch.
enum class KeyEventKind : std::uint8_t {
  other,         // stays in the console's input
  pauseRequest,  // the Pause key pressed
  echoRequest,   // Ctrl+P pressed
  requestKeyUp,  // the release of one of those keys: taken with them
};
KeyEventKind classifyKeyEvent(const INPUT_RECORD& event);

// Whether a key press ends a wait for a key: every key but Shift, Ctrl, Alt, the Windows keys,
// Insert and the lock keys, which only change the keyboard's state, and the Pause key, so that
// a held Pause key does not end its own pause.
bool endsKeyWait(const INPUT_RECORD& event);

// While one lives, a break cancels the system call that its thread waits in (an open or a read
// of a file on a share that does not answer, a console write that nobody takes); the operation
// then fails as aborted, which the run takes as interrupted by the break.
class BreakCancelsWait {
 public:
  BreakCancelsWait();
  BreakCancelsWait(const BreakCancelsWait&) = delete;
  BreakCancelsWait& operator=(const BreakCancelsWait&) = delete;
  ~BreakCancelsWait();

 private:
  HANDLE thread_ = nullptr;
};

class WindowsKeyboard final : public Keyboard {
 public:
  // Installs the control handler and, when the program has a console, the watch of its input.
  WindowsKeyboard();
  WindowsKeyboard(const WindowsKeyboard&) = delete;
  WindowsKeyboard& operator=(const WindowsKeyboard&) = delete;
  ~WindowsKeyboard() override;

  const volatile std::sig_atomic_t& requestFlag() override;
  std::vector<KeyRequest> takeRequests() override;
  void suspendWatch() override;
  void resumeWatch() override;

  // Signalled by Ctrl+C and Ctrl+Break, also while the run waits for a key or for another
  // run; reset by the waiter.
  static HANDLE breakEvent();
  // Whether a break that the run will act on has come and not been taken yet.
  static bool breakPending();
  // While the console waits for a key it reads the input itself; a break then only ends the
  // wait and is not recorded, nor left pending.
  void beginKeyWait();
  void endKeyWait();
  // Held while another part of the layer empties or reads the console's input, so that the
  // watch never puts keys back behind it.
  std::unique_lock<std::mutex> holdInput();

  // The control handler's work, for the system's handler and for tests.
  static BOOL onControlEvent(DWORD event);

 private:
  void watch();
  DWORD takeRequestKeys();

  HANDLE stopEvent_;
  HANDLE input_ = nullptr;
  bool ownsInput_ = false;
  std::mutex inputLock_;
  std::thread watcher_;
};

}  // namespace grelmota
