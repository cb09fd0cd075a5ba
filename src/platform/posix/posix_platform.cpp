#include "posix_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace grelmota {

StandardHandles::StandardHandles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      // The lowest free descriptor is this one, since the lower ones are open.
      ::open("/dev/null", O_RDWR);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &brokenPipeAtStart_);
  brokenPipeWasDefault_ = brokenPipeAtStart_.sa_handler == SIG_DFL;
}

StandardHandles::~StandardHandles() {
  sigaction(SIGPIPE, &brokenPipeAtStart_, nullptr);
}

sigset_t PosixPlatform::childDefaults(const StandardHandles& handles) {
  sigset_t set = PosixKeyboard::startedWithDefault();
  if (handles.brokenPipeWasDefault()) sigaddset(&set, SIGPIPE);
  return set;
}

PosixPlatform::PosixPlatform() : processes_(childDefaults(handles_)) {}

}  // namespace grelmota
