#include "posix_keyboard.h"

#include <array>

namespace grelmota {
namespace {

constexpr std::array<int, 3> kWatchedSignals = {SIGINT, SIGTSTP, SIGQUIT};

// Requests in the order the keys were pressed. Only the handler writes an entry and `head`;
// the three handlers block one another, so they never run at once.
constexpr int kRingSize = 64;
volatile std::sig_atomic_t requestRing[kRingSize];
volatile std::sig_atomic_t ringHead = 0;
volatile std::sig_atomic_t requestPending = 0;
std::sig_atomic_t ringTail = 0;
// A break that the next look will act on: not one that only ends a pause requested before it.
volatile std::sig_atomic_t breakPending = 0;
volatile std::sig_atomic_t pauseBeforeBreak = 0;

struct sigaction startDispositions[kWatchedSignals.size()];
bool watched[kWatchedSignals.size()];

KeyRequest requestFor(int signal) {
  switch (signal) {
    case SIGTSTP:
      return KeyRequest::pause;
    case SIGQUIT:
      return KeyRequest::echo;
    default:
      return KeyRequest::breakRun;
  }
}

void recordRequest(int signal) {
  requestRing[ringHead % kRingSize] = static_cast<std::sig_atomic_t>(requestFor(signal));
  ringHead = ringHead + 1;
  requestPending = 1;
  if (signal == SIGTSTP) pauseBeforeBreak = 1;
  if (signal == SIGINT) {
    if (pauseBeforeBreak != 0) {
      pauseBeforeBreak = 0;
    } else {
      breakPending = 1;
    }
  }
}

void setDisposition(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // No SA_RESTART: a file operation that waits is interrupted, so that a break can end it.
  action.sa_flags = 0;
  sigemptyset(&action.sa_mask);
  for (const int signal : kWatchedSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    if (watched[i]) sigaction(kWatchedSignals[i], &action, nullptr);
  }
}

void forgetRequests() {
  requestPending = 0;
  breakPending = 0;
  pauseBeforeBreak = 0;
  ringTail = ringHead;
}

}  // namespace

PosixKeyboard::PosixKeyboard() {
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    sigaction(kWatchedSignals[i], nullptr, &startDispositions[i]);
    // A signal the program was started with ignored (a job run in the background) stays so.
    watched[i] = startDispositions[i].sa_handler != SIG_IGN;
  }
  setDisposition(recordRequest);
}

PosixKeyboard::~PosixKeyboard() {
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    sigaction(kWatchedSignals[i], &startDispositions[i], nullptr);
  }
}

const volatile std::sig_atomic_t& PosixKeyboard::requestFlag() {
  return requestPending;
}

std::vector<KeyRequest> PosixKeyboard::takeRequests() {
  // Cleared first, so that a request arriving meanwhile raises the flag for the next look.
  requestPending = 0;
  breakPending = 0;
  pauseBeforeBreak = 0;
  const std::sig_atomic_t head = ringHead;
  if (head - ringTail > kRingSize) ringTail = head - kRingSize;
  std::vector<KeyRequest> requests;
  for (; ringTail != head; ++ringTail) {
    requests.push_back(static_cast<KeyRequest>(requestRing[ringTail % kRingSize]));
  }
  return requests;
}

void PosixKeyboard::suspendWatch() {
  setDisposition(SIG_IGN);
  forgetRequests();
}

void PosixKeyboard::resumeWatch() {
  forgetRequests();
  setDisposition(recordRequest);
}

const volatile std::sig_atomic_t& PosixKeyboard::breakFlag() {
  return breakPending;
}

sigset_t PosixKeyboard::startedWithDefault() {
  sigset_t set;
  sigemptyset(&set);
  for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
    if (startDispositions[i].sa_handler == SIG_DFL) sigaddset(&set, kWatchedSignals[i]);
  }
  return set;
}

}  // namespace grelmota
