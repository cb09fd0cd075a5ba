#include "posix_processes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace grelmota {

std::vector<std::string> PosixProcesses::environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::string PosixProcesses::defaultInterpreter() {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  // Without its own location the program knows no interpreter; the start then fails.
  if (length <= 0) return {};
  std::string own(path.data(), static_cast<std::size_t>(length));
  return own.substr(0, own.find_last_of('/') + 1) + "grelmota-command";
}

StartResult PosixProcesses::runInterpreter(const std::string& interpreter,
                                           const std::string& commandText) {
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) return StartResult::outOfMemory;
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setsigdefault(&attributes, &childDefaults_);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string switchText = "/C";
  std::string text = commandText;
  std::string path = interpreter;
  std::array<char*, 4> arguments = {path.data(), switchText.data(), text.data(), nullptr};
  pid_t child = 0;
  const int started =
      posix_spawn(&child, path.c_str(), nullptr, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (started == ENOMEM || started == EAGAIN) return StartResult::outOfMemory;
  if (started != 0) return StartResult::failed;

  // When the user stops the interpreter (Ctrl+Z goes to it during a command), the program
  // stops with it, so that the shell sees the whole job stopped; once continued, the
  // interpreter is continued too.
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0 || !WIFSTOPPED(status)) break;
    ::kill(::getpid(), SIGSTOP);
    ::kill(child, SIGCONT);
  }
  return StartResult::ran;
}

PosixPrinter::~PosixPrinter() {
  if (fd_ >= 0) ::close(fd_);
}

void PosixPrinter::write(std::string_view bytes) {
  if (!tried_) {
    tried_ = true;
    fd_ = ::open("/dev/lp0", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  }
  if (fd_ < 0) return;
  if (::write(fd_, bytes.data(), bytes.size()) < 0 && errno != EINTR && errno != EAGAIN) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace grelmota
