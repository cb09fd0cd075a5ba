// Terminal settings for reading keys and the terminal's own answers on POSIX, given back at
// every end, an end by a signal from outside included.
#pragma once

#include <termios.h>

namespace grelmota {

// No line editing and no echo while it lives; the previous settings come back when it goes.
// While it is in force, every signal whose default ends the process, and that nobody handles
// or ignores, first gives the previous settings back and then ends the process as it would
// have (same signal, default disposition), so that the parent sees the signal's status.
// Only one is in force at a time: one made while another lives changes the settings but
// leaves the signals and the settings to give back to the first.
class RawTerminal {
 public:
  // `signalKeys`: whether Ctrl+C, Ctrl+Z and Ctrl+\ still raise their signals.
  RawTerminal(int fd, bool signalKeys);
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal();
  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  bool outermost_ = false;
};

}  // namespace grelmota
