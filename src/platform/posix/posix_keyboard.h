// The keyboard on POSIX: Ctrl+C (SIGINT) is the break, Ctrl+Z (SIGTSTP) the pause and
// Ctrl+backslash (SIGQUIT) the echo request. The handlers only record the request; the run
// takes them at its looks.
#pragma once

#include <csignal>

#include "platform/platform.h"

namespace grelmota {

class PosixKeyboard final : public Keyboard {
 public:
  // Takes over the three signals, except those the program was started with ignored.
  PosixKeyboard();
  PosixKeyboard(const PosixKeyboard&) = delete;
  PosixKeyboard& operator=(const PosixKeyboard&) = delete;
  // Gives every disposition back.
  ~PosixKeyboard() override;

  const volatile std::sig_atomic_t& requestFlag() override;
  std::vector<KeyRequest> takeRequests() override;
  void suspendWatch() override;
  void resumeWatch() override;

  // Raised while a break waits that the next look will act on; the file layer ends a waiting
  // operation when it is.
  static const volatile std::sig_atomic_t& breakFlag();

  // The signals whose disposition was the default at start; a command's child gets them so.
  static sigset_t startedWithDefault();
};

}  // namespace grelmota
