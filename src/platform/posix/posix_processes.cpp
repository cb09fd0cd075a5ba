#include "posix_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

extern char** environ;

namespace grelmota {
namespace {

void sleepMilliseconds(long milliseconds) {
  const timespec pause{0, milliseconds * 1'000'000L};
  // A signal ends the sleep early, whatever the handler's flags: the caller looks again.
  ::nanosleep(&pause, nullptr);
}

// A stop of the interpreter that the terminal's job control made, and that the shell expects
// the whole job to share: the stop key while the program's group is the terminal's foreground,
// or reading or writing the terminal while it is in the background. A stop that someone sent
// to the interpreter alone (kill -STOP) is the interpreter's own.
bool stoppedByTerminal(int signal) {
  if (signal != SIGTSTP && signal != SIGTTIN && signal != SIGTTOU) return false;
  const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (terminal < 0) return false;  // no controlling terminal, no job control
  const pid_t foreground = ::tcgetpgrp(terminal);
  ::close(terminal);
  if (foreground <= 0) return false;
  const bool inForeground = foreground == ::getpgrp();
  return signal == SIGTSTP ? inForeground : !inForeground;
}

// Whether the process whose "/proc/PID/stat" is `statPath` is stopped. When that cannot be
// read (no /proc) it counts as stopped, so that nothing is continued on a guess.
bool isStopped(const char* statPath) {
  const int fd = ::open(statPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::array<char, 512> buffer{};
  const ssize_t got = ::read(fd, buffer.data(), buffer.size());
  ::close(fd);
  if (got <= 0) return true;
  // "PID (NAME) STATE ...": the name may hold blanks and parentheses, the state follows the
  // last ")".
  const std::string_view stat(buffer.data(), static_cast<std::size_t>(got));
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

// A descriptor that becomes readable when the process `pid` has ended, or -1 where the system
// offers none.
int endNotice(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

// Waits up to `milliseconds` for the end that `notice` tells of; true once it has come.
bool endedWithin(int notice, int milliseconds) {
  if (notice < 0) {
    sleepMilliseconds(milliseconds);
    return false;
  }
  pollfd ended{notice, POLLIN, 0};
  return ::poll(&ended, 1, milliseconds) > 0;
}

// The watcher of a program stopped with its interpreter: a fork that continues the program as
// soon as the interpreter runs again (or has ended), however it was continued, so that the
// program never stays stopped behind an interpreter that goes on. Only the interpreter's parent
// learns of its continuation, and that is the stopped program; so the watcher reads its state
// in /proc. Without /proc it learns only of its end, and the program then goes on when the
// interpreter has ended or the job is continued. It ends with the program.
[[noreturn]] void watchInterpreter(pid_t program, pid_t interpreter) {
  // Keeps no descriptor of the program's, the folder reservation above all; one by one where
  // the system refuses the faster call, up to the limit but not past 65,536: containers that
  // refuse close_range may allow a billion descriptors, and the program opens a few.
  if (::close_range(3, ~0U, 0) != 0) {
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
    for (long fd = 3; fd < limit; ++fd) ::close(static_cast<int>(fd));
  }
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
      ::signal(signal, SIG_DFL);
    }
  }
  // The interpreter cannot be reaped while the program is stopped, so its number stays its own.
  const int notice = endNotice(interpreter);
  std::array<char, 48> statPath{};
  std::snprintf(statPath.data(), statPath.size(), "/proc/%d/stat", static_cast<int>(interpreter));
  // Said again every 20 ms: a continue that comes before the program's own stop is lost.
  bool ended = false;
  while (::getppid() == program) {
    if (ended) {
      sleepMilliseconds(20);
    } else {
      ended = endedWithin(notice, 20);
    }
    if (ended || !isStopped(statPath.data())) ::kill(program, SIGCONT);
  }
  ::_exit(0);
}

// Whether the program has news of its interpreter that it has not taken yet: an end, a new stop
// or a continuation since the stop it took.
bool hasNewsOf(pid_t interpreter) {
  siginfo_t news{};
  while (::waitid(P_PID, static_cast<id_t>(interpreter), &news,
                  WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return false;
  }
  return news.si_pid != 0;
}

// SIGCHLD in its default disposition for the time of a command: a program started with it
// ignored would have its children reaped by the system and never learn the interpreter's exit
// status. The interpreter then starts with the default too.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    ::sigaction(SIGCHLD, nullptr, &atStart_);
    if (atStart_.sa_handler != SIG_IGN) return;
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    changed_ = ::sigaction(SIGCHLD, &byDefault, nullptr) == 0;
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;
  ~ChildStatusKept() {
    if (changed_) ::sigaction(SIGCHLD, &atStart_, nullptr);
  }

 private:
  struct sigaction atStart_ {};
  bool changed_ = false;
};

// The program stops with its interpreter, so that the shell sees the whole job stopped. Once
// continued alone, it continues the interpreter too, so that the whole job goes on; but not an
// interpreter that has gone on already: a continue would throw away a stop on its way to it (a
// second stop key, or the stop with which a debugger or the sanitizer runtime halts it), and
// the interpreter would never stop for it.
void stopWithInterpreter(pid_t interpreter) {
  const pid_t program = ::getpid();
  const pid_t watcher = ::fork();
  if (watcher == 0) watchInterpreter(program, interpreter);
  ::kill(program, SIGSTOP);
  if (watcher > 0) {
    ::kill(watcher, SIGKILL);
    while (::waitpid(watcher, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (!hasNewsOf(interpreter)) ::kill(interpreter, SIGCONT);
}

// The program waits for a command's child at once, so the child is made on the processor that
// the program runs on. Placed on another, idle processor, the child's start and then the
// program's wake-up at its end would each wait for a processor to wake, which on a virtual
// machine takes about a quarter of a small page's whole run. The program is held to its
// processor only from just before the fork until just after it; the child takes the
// program's set of processors back first thing, before any command runs or a file is
// started. Where the set cannot be read or changed (more processors than a set holds, a
// system that refuses the call), the child is made as any fork.
class SameProcessorFork {
 public:
  SameProcessorFork() {
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0) return;
    const int processor = ::sched_getcpu();
    if (processor < 0 || processor >= CPU_SETSIZE) return;
    cpu_set_t current;
    CPU_ZERO(&current);
    CPU_SET(static_cast<std::size_t>(processor), &current);
    held_ = ::sched_setaffinity(0, sizeof current, &current) == 0;
  }
  SameProcessorFork(const SameProcessorFork&) = delete;
  SameProcessorFork& operator=(const SameProcessorFork&) = delete;
  ~SameProcessorFork() { release(); }

  // Gives the process its set of processors back; only system calls, as a child may.
  void release() {
    if (held_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
    held_ = false;
  }

 private:
  cpu_set_t allowed_{};
  bool held_ = false;
};

// The child of a command, a fork of the program that starts with every signal blocked, so that
// no handler of the program ever runs in it: the signals the program changed get back the
// default they started with, then the mask of the program's start. Nothing else needs a
// reset: a signal ignored at start is still ignored, and the program handles only signals
// that it was started with in their default, all of them among `defaults`.
void takeStartSignals(const sigset_t& defaults, const sigset_t& mask) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&defaults, signal) == 1) ::sigaction(signal, &standard, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
}

// A command's child that starts the interpreter's file. A failed exec leaves its errno in
// `execError`, a page shared with the program.
[[noreturn]] void startChild(const char* path, char* const* arguments, const sigset_t& defaults,
                             const sigset_t& mask, volatile int* execError) {
  takeStartSignals(defaults, mask);
  ::execve(path, arguments, environ);
  *execError = errno != 0 ? errno : ENOEXEC;
  ::_exit(127);
}

// A command's child that runs the built-in interpreter: the signals of a start, the name a
// start gives it in the process table (ps, /proc/PID/comm), then the interpreter's code, whose
// exit status ends the child; it never returns into the program's code, and nothing of the
// program's (its exit handlers, its gathered console text) runs or is written in it.
[[noreturn]] void runBuiltInChild(BuiltInInterpreter interpreter, char** arguments,
                                  const sigset_t& defaults, const sigset_t& mask) {
  takeStartSignals(defaults, mask);
  const std::string_view path = arguments[0];
  ::prctl(PR_SET_NAME, path.substr(path.find_last_of('/') + 1).data());
  ::_exit(interpreter(3, arguments));
}

// Where a failed exec leaves its errno: a page that the child shares with the program. Only a
// child that starts a file needs it; the built-in interpreter has no exec that could fail.
class ExecErrorPage {
 public:
  explicit ExecErrorPage(bool wanted) {
    if (!wanted) return;
    void* const page =
        ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    missing_ = page == MAP_FAILED;
    if (missing_) return;
    slot_ = static_cast<volatile int*>(page);
    *slot_ = 0;
  }
  ExecErrorPage(const ExecErrorPage&) = delete;
  ExecErrorPage& operator=(const ExecErrorPage&) = delete;
  ~ExecErrorPage() {
    if (slot_ != nullptr) ::munmap(const_cast<int*>(slot_), sizeof(int));
  }

  // Wanted, but there was no memory for it.
  [[nodiscard]] bool missing() const { return missing_; }
  [[nodiscard]] volatile int* slot() const { return slot_; }
  [[nodiscard]] int error() const { return slot_ != nullptr ? *slot_ : 0; }

 private:
  volatile int* slot_ = nullptr;
  bool missing_ = false;
};

// What a start of `path` needs before it runs anything: a regular file that may be executed.
bool isStartable(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Whether descriptor `fd` is a reservation of `folder` that a run further up passed on to this
// process: a descriptor of that folder, marked as the program's own opens mark it (non-blocking,
// which means nothing for a folder), whose open file holds the lock. A flock lock belongs to the
// open file, so taking it again through that descriptor is granted and changes nothing, while
// another open of the folder finds it busy. Descriptors that others opened are not tried: a lock
// of theirs taken again could change from shared to exclusive, or be lost on the way.
bool isInheritedReservation(int fd, const struct stat& folder) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) == 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_dev != folder.st_dev ||
      status.st_ino != folder.st_ino) {
    return false;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Whether one of the descriptors the process was given, other than `own`, is a reservation of
// the folder that `own` opens. Every number below the descriptor limit is tried (at most 2^20,
// a quarter of a second), since without /proc no list of them can be had.
bool folderHeldByInherited(int own) {
  struct stat folder {};
  if (::fstat(own, &folder) != 0) return false;
  rlimit limit{};
  const rlim_t most = 1U << 20;
  const rlim_t count =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < most ? limit.rlim_cur : most;
  for (rlim_t fd = 0; fd < count; ++fd) {
    if (static_cast<int>(fd) != own && isInheritedReservation(static_cast<int>(fd), folder)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> PosixProcesses::environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

std::optional<std::string> PosixProcesses::environmentValue(std::string_view prefix) {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
  }
  return std::nullopt;
}

std::string PosixProcesses::defaultInterpreter() {
  // Without its own location the program knows no interpreter; the start then fails.
  if (own_.folder().empty()) return {};
  return own_.folder() + "grelmota-command";
}

InterpreterRun PosixProcesses::runInterpreter(const std::string& interpreter,
                                              const std::string& commandText) {
  // The program itself would start runs without end, or wait for ever for the folder that its
  // own parent holds.
  if (own_.isNamedBy(interpreter)) return {StartResult::failed};
  return runChild(interpreter, commandText, nullptr);
}

// The built-in interpreter saves the second program start of every command. Its file beside
// the program must still be one that a start could run, so that a program without its
// interpreter fails the start as before; the file itself is not run, so whether it is the
// program under another name does not matter.
InterpreterRun PosixProcesses::runDefaultInterpreter(const std::string& commandText) {
  const std::string interpreter = defaultInterpreter();
  if (builtIn_ == nullptr) return runInterpreter(interpreter, commandText);
  if (!isStartable(interpreter)) return {StartResult::failed};
  return runChild(interpreter, commandText, builtIn_);
}

InterpreterRun PosixProcesses::runChild(const std::string& interpreter,
                                        const std::string& commandText,
                                        BuiltInInterpreter builtIn) {
  const ChildStatusKept childStatus;
  std::string switchText = "/C";
  std::string text = commandText;
  std::string path = interpreter;
  std::array<char*, 4> arguments = {path.data(), switchText.data(), text.data(), nullptr};
  // A fork, not a start that borrows the program's memory until the exec: a stop key that
  // reaches the child before its exec stops it there, and a program held until that exec
  // could neither go on nor stop with it, so the whole job would hang. After a fork the wait
  // below sees that stop like any other.
  const ExecErrorPage execError(builtIn == nullptr);
  if (execError.missing()) return {StartResult::outOfMemory};
  const auto startFailure = [](int error) {
    return InterpreterRun{error == ENOMEM || error == EAGAIN ? StartResult::outOfMemory
                                                             : StartResult::failed};
  };

  // Every signal stays blocked from before the child exists until it has its start
  // dispositions back.
  sigset_t all;
  sigset_t programMask;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &programMask);
  SameProcessorFork sameProcessor;
  const pid_t child = ::fork();
  const int forkError = errno;
  sameProcessor.release();
  if (child == 0) {
    if (builtIn != nullptr) runBuiltInChild(builtIn, arguments.data(), childDefaults_, startMask_);
    startChild(path.c_str(), arguments.data(), childDefaults_, startMask_, execError.slot());
  }
  ::sigprocmask(SIG_SETMASK, &programMask, nullptr);
  if (child < 0) return startFailure(forkError);

  InterpreterRun run{StartResult::ran, 0};
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(child, &status, WUNTRACED);
    if (waited < 0 && errno == EINTR) continue;
    // When the status cannot be learnt after all, the command is taken to have done what it
    // says, as when no status was asked for.
    if (waited < 0) break;
    if (WIFEXITED(status)) {
      run.exitStatus = WEXITSTATUS(status);
      break;
    }
    if (WIFSIGNALED(status)) {
      run.exitStatus = 128 + WTERMSIG(status);
      break;
    }
    if (WIFSTOPPED(status) && stoppedByTerminal(WSTOPSIG(status))) stopWithInterpreter(child);
  }
  // The child's exit (or its end by a signal) is known, so whatever it left is there.
  if (const int error = execError.error(); error != 0) return startFailure(error);
  return run;
}

Reservation PosixFolderReservation::reserve() {
  if (fd_ < 0) {
    // Kept open across the start of an interpreter, which so holds the reservation as well:
    // a run killed while its copy goes on leaves the folder reserved until that copy ends.
    // Non-blocking only as the mark by which a run that the interpreter starts knows it.
    fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd_ < 0) return Reservation::unavailable;
  }
  while (true) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Reservation::reserved;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      // The descriptors given at start do not change, nor does the lock of one of them while
      // this process keeps it open: one look is enough.
      if (inherited_ == Inherited::unknown) {
        inherited_ = folderHeldByInherited(fd_) ? Inherited::held : Inherited::notHeld;
      }
      return inherited_ == Inherited::held ? Reservation::heldByOwnRun : Reservation::busy;
    }
    // A file system without locks.
    release();
    return Reservation::unavailable;
  }
}

// The lock is tried again after a short sleep rather than waited for in the system, so that a
// key request is taken at once whatever the signal handlers' flags.
void PosixFolderReservation::awaitRelease() {
  sleepMilliseconds(10);
}

void PosixFolderReservation::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of the folder drops its lock
  fd_ = -1;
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
