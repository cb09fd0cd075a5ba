// The signals that end the interpreter, and the named temporary file they must not leave.
#pragma once

#include <signal.h>

namespace grelmota::command::posix {

// Sets up the dispositions of the whole run: a reader that went away and a file-size limit
// make writes fail (EPIPE, EFBIG) instead of killing the process. From the first arming
// below on, every signal that would end it and arrives at its default first removes the
// temporary file armed, then ends the process as that signal would. Signals that were
// ignored at the start stay ignored.
void prepareEndingSignals();

// Holds the ending signals back while it lives, so that creating, arming, renaming and
// disarming a temporary file happen as one step for them.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The path that an ending signal removes before it ends the process; nullptr for none.
// The string must stay alive while armed. Arm and disarm under EndingSignalsHeld.
void armRemovalOnSignal(const char* path);

}  // namespace grelmota::command::posix
