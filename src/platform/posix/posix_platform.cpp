#include "posix_platform.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

namespace grelmota {
namespace {

constexpr int kLargestHeapAllocation = 1 << 20;

// Takes the lowest free descriptor, which is `fd`, since the lower ones are open: the null
// device, or where there is none (a private /dev), a descriptor that only names the root
// folder. Reads and writes on that one fail at once, so console text is lost quietly, and it
// is no terminal.
void reserve(int fd) {
  if (::open("/dev/null", O_RDWR) == fd) return;
  ::open("/", O_PATH);
}

}  // namespace

StandardHandles::StandardHandles() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) reserve(fd);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &brokenPipeAtStart_);
  brokenPipeWasDefault_ = brokenPipeAtStart_.sa_handler == SIG_DFL;
  // A file-size limit then fails the write that meets it, which reports a full disk.
  sigaction(SIGXFSZ, &ignore, &fileSizeLimitAtStart_);
  fileSizeLimitWasDefault_ = fileSizeLimitAtStart_.sa_handler == SIG_DFL;
}

StandardHandles::~StandardHandles() {
  sigaction(SIGXFSZ, &fileSizeLimitAtStart_, nullptr);
  sigaction(SIGPIPE, &brokenPipeAtStart_, nullptr);
}

sigset_t PosixPlatform::childDefaults(const StandardHandles& handles) {
  sigset_t set = PosixKeyboard::startedWithDefault();
  if (handles.brokenPipeWasDefault()) sigaddset(&set, SIGPIPE);
  if (handles.fileSizeLimitWasDefault()) sigaddset(&set, SIGXFSZ);
  return set;
}

PosixPlatform::PosixPlatform(BuiltInInterpreter ownInterpreter)
    : files_(PosixKeyboard::breakFlag()),
      console_(PosixKeyboard::breakFlag()),
      processes_(childDefaults(handles_), ownInterpreter) {
  // The blocks of the run's files, 256 KiB each, come from the heap and stay with it when
  // freed. The C library would give each a mapping of its own, which the system makes and
  // unmakes: for a small page a fiftieth of the whole run. Under a limit of the address space
  // they still fail as before.
  ::mallopt(M_MMAP_THRESHOLD, kLargestHeapAllocation);
  ::mallopt(M_TRIM_THRESHOLD, kLargestHeapAllocation);
}

}  // namespace grelmota
