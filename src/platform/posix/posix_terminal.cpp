#include "posix_terminal.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace grelmota {
namespace {

// The settings a signal gives back before it ends the process; `restoreFd` is set once they
// are in place and cleared before they change.
termios settingsToRestore{};
volatile std::sig_atomic_t restoreFd = -1;

struct sigaction dispositionsBefore[NSIG];
bool taken[NSIG];

bool endsProcessByDefault(int signal) {
  switch (signal) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
      return false;
    default:
      return true;
  }
}

void restoreAndEnd(int signal) {
  const int fd = restoreFd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &settingsToRestore);
  // The handler was reset to the default on entry and the signal is not blocked: it ends the
  // process now, as it would have without the handler.
  ::raise(signal);
}

// Takes every signal that would end the process and that still has its default disposition;
// a signal that is ignored (the program may have been started so) or handled stays so.
void takeFatalSignals() {
  struct sigaction action {};
  action.sa_handler = restoreAndEnd;
  action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
  sigfillset(&action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    taken[signal] = false;
    if (!endsProcessByDefault(signal)) continue;
    struct sigaction& before = dispositionsBefore[signal];
    // Signals the C library keeps for itself refuse even the question.
    if (::sigaction(signal, nullptr, &before) != 0) continue;
    if ((before.sa_flags & SA_SIGINFO) != 0 || before.sa_handler != SIG_DFL) continue;
    taken[signal] = ::sigaction(signal, &action, nullptr) == 0;
  }
}

void giveBackFatalSignals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (taken[signal]) ::sigaction(signal, &dispositionsBefore[signal], nullptr);
    taken[signal] = false;
  }
}

}  // namespace

RawTerminal::RawTerminal(int fd, bool signalKeys) : fd_(fd) {
  if (::tcgetattr(fd_, &saved_) != 0) return;
  outermost_ = restoreFd < 0;
  if (outermost_) {
    settingsToRestore = saved_;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    restoreFd = fd_;
    takeFatalSignals();
  }
  termios raw = saved_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | (signalKeys ? 0 : ISIG));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
  if (!active_ && outermost_) {
    giveBackFatalSignals();
    restoreFd = -1;
  }
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  ::tcsetattr(fd_, TCSANOW, &saved_);
  if (outermost_) {
    giveBackFatalSignals();
    restoreFd = -1;
  }
}

}  // namespace grelmota
