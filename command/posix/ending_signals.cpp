#include "ending_signals.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace grelmota::command::posix {
namespace {

// Every signal whose default action ends the process and that a handler may catch.
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,  SIGALRM, SIGUSR1,
                                  SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF,  SIGPOLL, SIGPWR,
                                  SIGSYS,  SIGTRAP, SIGABRT,   SIGSTKFLT};

std::atomic<const char*> armedPath{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

sigset_t endingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kEndingSignals) sigaddset(&set, signal);
  return set;
}

// Only async-signal-safe calls. The signal stays blocked while the handler runs, so the
// raise() takes effect, at the default action, as soon as the handler returns.
extern "C" void onEndingSignal(int signal) {
  const int savedErrno = errno;
  if (const char* path = armedPath.load()) static_cast<void>(::unlink(path));
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  static_cast<void>(::sigaction(signal, &action, nullptr));
  static_cast<void>(::raise(signal));
  errno = savedErrno;
}

// Installed with the first temporary that gets a name: until then an ending signal has
// nothing to remove, and its default ends the process as the handler would.
void catchEndingSignals() {
  struct sigaction handle {};
  handle.sa_handler = onEndingSignal;
  handle.sa_mask = endingSet();
  handle.sa_flags = SA_RESTART;
  for (const int signal : kEndingSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler != SIG_DFL) continue;  // ignored by whoever started us
    static_cast<void>(::sigaction(signal, &handle, nullptr));
  }
}

}  // namespace

void prepareEndingSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  static_cast<void>(::sigaction(SIGPIPE, &ignore, nullptr));
  static_cast<void>(::sigaction(SIGXFSZ, &ignore, nullptr));
}

EndingSignalsHeld::EndingSignalsHeld() {
  const sigset_t set = endingSet();
  static_cast<void>(::sigprocmask(SIG_BLOCK, &set, &previous_));
}

EndingSignalsHeld::~EndingSignalsHeld() {
  static_cast<void>(::sigprocmask(SIG_SETMASK, &previous_, nullptr));
}

void armRemovalOnSignal(const char* path) {
  static bool caught = false;
  if (path != nullptr && !caught) {
    catchEndingSignals();
    caught = true;
  }
  armedPath.store(path);
}

}  // namespace grelmota::command::posix
