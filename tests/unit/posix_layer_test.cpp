// The POSIX layer on real files: the errno table, the lock probe, reads served from a block,
// write-behind that reports a full disk, and the terminal's view of report texts. The same
// contract cases run against the in-memory files, so that the fake stays honest.
#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include "fake_platform.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_processes.h"
#include "staging.h"

// A stop key that reaches a command's child before its exec, at exactly that moment: while
// this is raised, the child sends the stop key's signal to its own process group (as the
// terminal does to the foreground job), and execs once it has been continued. Only calls made
// in this test binary meet it; the real exec is the system call.
volatile sig_atomic_t stopKeyBeforeExec = 0;

extern "C" int execve(const char* path, char* const arguments[], char* const environment[]) {
  if (stopKeyBeforeExec != 0) ::kill(0, SIGTSTP);
  return static_cast<int>(::syscall(SYS_execve, path, arguments, environment));
}

// Called before every open that code of this test binary makes, with its path, while a case
// has set it: the case changes the folder at exactly that moment, as another process could
// between any two calls of the program.
std::function<void(const char*)> beforeEveryOpen;

namespace {

int openNow(int folder, const char* path, int flags, std::va_list more) {
  const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
                          ? static_cast<mode_t>(va_arg(more, int))
                          : 0;
  if (beforeEveryOpen) beforeEveryOpen(path);
  return static_cast<int>(::syscall(SYS_openat, folder, path, flags, mode));
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  std::va_list more;
  va_start(more, flags);
  const int fd = openNow(AT_FDCWD, path, flags, more);
  va_end(more);
  return fd;
}

extern "C" int openat(int folder, const char* path, int flags, ...) {
  std::va_list more;
  va_start(more, flags);
  const int fd = openNow(folder, path, flags, more);
  va_end(more);
  return fd;
}

namespace grelmota::test {
namespace {

namespace fs = std::filesystem;

// grelmota-command reads a name in double quotes literally; a quote of the name is doubled.
TEST(PosixQuoting, NameStandsInDoubleQuotes) {
  sigset_t none;
  sigemptyset(&none);
  PosixProcesses processes(none);
  EXPECT_EQ(processes.quoteFileName("INDEX.htm"), "\"INDEX.htm\"");
  EXPECT_EQ(processes.quoteFileName("A\"B|C%OS%.htm"), "\"A\"\"B|C%OS%.htm\"");
}

TEST(PosixFiles, ErrnoTable) {
  struct Case {
    int error;
    FileOperation operation;
    FileCondition condition;
  };
  const Case cases[] = {
      {ENOENT, FileOperation::open, FileCondition::fileNotFound},
      {ENOTDIR, FileOperation::open, FileCondition::pathNotFound},
      {EACCES, FileOperation::open, FileCondition::accessDenied},
      {EPERM, FileOperation::remove, FileCondition::accessDenied},
      {EISDIR, FileOperation::create, FileCondition::accessDenied},
      {EROFS, FileOperation::create, FileCondition::writeProtected},
      {ETXTBSY, FileOperation::open, FileCondition::sharingViolation},
      {EMFILE, FileOperation::open, FileCondition::noFreeHandle},
      {ENFILE, FileOperation::create, FileCondition::noFreeHandle},
      {ENOSPC, FileOperation::create, FileCondition::noDirectoryEntry},
      {EDQUOT, FileOperation::create, FileCondition::noDirectoryEntry},
      {ENOSPC, FileOperation::write, FileCondition::fewerBytesWritten},
      {EDQUOT, FileOperation::close, FileCondition::fewerBytesWritten},
      {EFBIG, FileOperation::write, FileCondition::fewerBytesWritten},
      {EAGAIN, FileOperation::open, FileCondition::sharingViolation},
      {EINTR, FileOperation::read, FileCondition::interrupted},
      {EIO, FileOperation::write, FileCondition::writeFault},
      {EIO, FileOperation::read, FileCondition::hardwareError},
      {EIO, FileOperation::length, FileCondition::hardwareError},
      {ENXIO, FileOperation::open, FileCondition::driveAbsent},
      {ENODEV, FileOperation::open, FileCondition::driveAbsent},
      {ENOMEDIUM, FileOperation::read, FileCondition::notReady},
      {EMEDIUMTYPE, FileOperation::open, FileCondition::mediumUnreadable},
      {ENOMEM, FileOperation::open, FileCondition::outOfMemory},
      {EBADF, FileOperation::read, FileCondition::accessDenied},
      {ELOOP, FileOperation::open, FileCondition::accessDenied},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyErrno(c.error, c.operation), c.condition) << c.error;
  }
}

class InFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("grelmota-posix-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    previous_ = fs::current_path();
    fs::current_path(folder_);
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(folder_);
  }
  static void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  static std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path folder_;
  fs::path previous_;
};

// What both implementations of the files must agree on.
void checkContract(Files& files, const std::function<void(const std::string&)>& makeFolder) {
  EXPECT_EQ(files.open("missing", FileAccess::readWrite).condition, FileCondition::fileNotFound);
  EXPECT_EQ(files.remove("missing"), FileCondition::fileNotFound);
  ASSERT_EQ(files.createEmpty("empty"), FileCondition::none);
  auto empty = files.open("empty", FileAccess::readWrite);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value->length().value, 0U);
  EXPECT_TRUE(empty.value->bytesAt(0).value.empty());

  makeFolder("folder");
  EXPECT_EQ(files.open("folder", FileAccess::readOnly).condition, FileCondition::accessDenied);
  EXPECT_EQ(files.createForWriting("folder", *empty.value).condition, FileCondition::accessDenied);

  auto written = files.createForWriting("out", *empty.value);
  ASSERT_TRUE(written.ok());
  const std::string text(300000, 'w');
  EXPECT_EQ(written.value->append({reinterpret_cast<const std::uint8_t*>(text.data()), 7}),
            FileCondition::none);
  EXPECT_EQ(
      written.value->append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
      FileCondition::none);
  EXPECT_EQ(written.value->close(), FileCondition::none);
  EXPECT_EQ(empty.value->close(), FileCondition::none);
  auto reading = files.open("out", FileAccess::readOnly);
  ASSERT_TRUE(reading.ok());
  EXPECT_EQ(reading.value->length().value, text.size() + 7);
  std::uint64_t offset = 0;
  while (true) {
    const auto bytes = reading.value->bytesAt(offset);
    ASSERT_TRUE(bytes.ok());
    if (bytes.value.empty()) break;
    offset += bytes.value.size();
  }
  EXPECT_EQ(offset, text.size() + 7);
  EXPECT_EQ(files.remove("out"), FileCondition::none);
  EXPECT_EQ(files.open("out", FileAccess::readOnly).condition, FileCondition::fileNotFound);
}

// The signal lines of /proc/self/status that the start of a command must keep.
std::string blockedAndIgnored() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string lines;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:")) lines += line + "\n";
  }
  return lines;
}

void note(int) {}

// The start of a program whose interpreter's signals a test checks: a hang-up ignored by
// whoever started the program, SIGUSR1 blocked.
void startAsTheSystemWould() {
  ::signal(SIGHUP, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

// The signals that such a program changes, which its interpreter gets back in their default.
sigset_t signalsTheProgramChanges() {
  sigset_t changed;
  sigemptyset(&changed);
  sigaddset(&changed, SIGINT);
  sigaddset(&changed, SIGUSR2);
  return changed;
}

// What the program does to its signals after the start: a key ignored while the command runs,
// a handler of its own, another mask.
void changeSignalsAsTheProgramDoes() {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGUSR2, note);
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR1);
  ::sigprocmask(SIG_UNBLOCK, &mask, nullptr);
  sigemptyset(&mask);
  sigaddset(&mask, SIGWINCH);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
}

// The interpreter starts with the dispositions and the mask the program was started with,
// whatever the program has done to them since: a signal it changed gets its default back, one
// it was started with ignored stays ignored, and the mask is the one of the start. Run in a
// child process, whose signals the test may change.
TEST_F(InFolder, InterpreterStartsWithTheSignalsTheProgramWasStartedWith) {
  writeFile("interpreter", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >signals\n");
  ::chmod("interpreter", 0755);
  const pid_t test = ::fork();
  if (test == 0) {
    startAsTheSystemWould();
    writeFile("expected", blockedAndIgnored());
    const sigset_t changed = signalsTheProgramChanges();
    PosixProcesses processes(changed);
    changeSignalsAsTheProgramDoes();
    const InterpreterRun run = processes.runInterpreter("./interpreter", "x");
    ::_exit(run.start == StartResult::ran && run.exitStatus == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile("signals"), readFile("expected"));
}

// The signal lines of /proc/self/status that a command's child must show: those of a start,
// with no handler of the program's among the caught ones.
std::string signalLines() {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string lines;
  while (std::getline(status, line)) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) {
      lines += line + "\n";
    }
  }
  return lines;
}

// The interpreter as code of the program's: it notes what its child process looks like, and
// ends with status 7, or by the signal that its command text names.
int notingInterpreter(int argc, char** argv) noexcept {
  if (argc == 3 && std::string_view(argv[2]) == "TERM") ::raise(SIGTERM);
  std::ofstream noted("noted");
  noted << argc << ' ' << argv[0] << ' ' << argv[1] << ' ' << argv[2] << '\n';
  noted << std::ifstream("/proc/self/comm").rdbuf();
  std::ofstream("signals") << signalLines();
  return 7;
}

// The POSIX processes of a program whose own interpreter is the file `beside`.
class ProcessesBeside final : public PosixProcesses {
 public:
  ProcessesBeside(const sigset_t& changed, std::string beside,
                  BuiltInInterpreter builtIn = notingInterpreter)
      : PosixProcesses(changed, builtIn), beside_(std::move(beside)) {}
  std::string defaultInterpreter() override { return beside_; }

 private:
  std::string beside_;
};

// Without COMSPEC the project's interpreter runs in the forked child without a new start: it
// gets the arguments of a start, the dispositions and the mask the program was started with,
// none of the program's handlers, and the interpreter's name in the process table; its exit
// status and an end by a signal come back as from a started one. The file beside the program
// must still be one that a start could run; it is not run itself.
TEST_F(InFolder, BuiltInInterpreterRunsInTheChildAsAStartedOneWould) {
  writeFile("interpreter", "#!/bin/sh\nexit 99\n");
  ::chmod("interpreter", 0755);
  writeFile("not-executable", "");
  fs::create_directory("folder");
  const pid_t test = ::fork();
  if (test == 0) {
    startAsTheSystemWould();
    writeFile("expected", signalLines());
    const sigset_t changed = signalsTheProgramChanges();
    ProcessesBeside processes(changed, "./interpreter");
    changeSignalsAsTheProgramDoes();
    const InterpreterRun run = processes.runDefaultInterpreter("x");
    const InterpreterRun ended = processes.runDefaultInterpreter("TERM");
    int failures = 0;
    for (const char* path : {"./missing", "./not-executable", "./folder"}) {
      failures +=
          ProcessesBeside(changed, path).runDefaultInterpreter("x").start == StartResult::failed;
    }
    ::_exit(run.start == StartResult::ran && run.exitStatus == 7 &&
                    ended.start == StartResult::ran && ended.exitStatus == 128 + SIGTERM &&
                    failures == 3
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile("noted"), "3 ./interpreter /C x\ninterpreter\n");
  EXPECT_EQ(readFile("signals"), readFile("expected"));
}

// The processors a process may run on, as /proc/self/status lists them.
std::string processorLine() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Cpus_allowed_list:")) return line + "\n";
  }
  return "";
}

int processorNotingInterpreter(int, char**) noexcept {
  std::ofstream("built-in") << processorLine();
  return 0;
}

// The child of a command is made on the program's processor, but every command, built-in or
// started, runs with the program's whole set of processors, and the program has that set
// again once the child is made.
TEST_F(InFolder, CommandsRunWithTheProgramsProcessors) {
  writeFile("interpreter", "#!/bin/sh\ngrep '^Cpus_allowed_list:' /proc/self/status >started\n");
  ::chmod("interpreter", 0755);
  const pid_t test = ::fork();
  if (test == 0) {
    // Two processors where there are two, so that one alone would show.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 2) {
      cpu_set_t two;
      CPU_ZERO(&two);
      for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
          CPU_SET(cpu, &two);
          ++taken;
        }
      }
      ::sched_setaffinity(0, sizeof two, &two);
    }
    const std::string before = processorLine();
    sigset_t none;
    sigemptyset(&none);
    PosixProcesses started(none);
    ProcessesBeside builtIn(none, "./interpreter", processorNotingInterpreter);
    const bool ran = started.runInterpreter("./interpreter", "x").exitStatus == 0 &&
                     builtIn.runDefaultInterpreter("x").exitStatus == 0;
    writeFile("program", before + processorLine());
    ::_exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string program = readFile("program");
  const std::string line = program.substr(0, program.find('\n') + 1);
  ASSERT_TRUE(line.starts_with("Cpus_allowed_list:"));
  EXPECT_EQ(program, line + line);
  EXPECT_EQ(readFile("started"), line);
  EXPECT_EQ(readFile("built-in"), line);
}

// Ctrl+Z lands while the interpreter's process has not yet called exec. The program must see
// that stop and stop with it, so that the job's shell sees the job stopped and can continue
// it; a start that holds the program until the exec (vfork) hangs here instead. The job runs
// under a small job-control shell on a pseudo-terminal, in the terminal's foreground.
TEST_F(InFolder, StopKeyBeforeTheInterpretersExecStopsTheJob) {
  writeFile("interpreter", "#!/bin/sh\n: > ran\n");
  ::chmod("interpreter", 0755);
  const pid_t shell = ::fork();
  if (shell == 0) {
    // The shell: session leader of a new terminal, the job in a group of its own.
    ::setsid();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(10);
    const int terminal = ::open(::ptsname(master), O_RDWR);
    if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(11);
    ::signal(SIGTTOU, SIG_IGN);
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      ::tcsetpgrp(terminal, ::getpgrp());
      ::signal(SIGTTOU, SIG_DFL);
      // The program ignores the stop key while a command runs; the interpreter gets it back.
      ::signal(SIGTSTP, SIG_IGN);
      sigset_t defaults;
      sigemptyset(&defaults);
      sigaddset(&defaults, SIGTSTP);
      PosixProcesses processes(defaults);
      stopKeyBeforeExec = 1;
      const InterpreterRun run = processes.runInterpreter("./interpreter", "x");
      ::_exit(run.start == StartResult::ran && run.exitStatus == 0 ? 0 : 1);
    }
    ::setpgid(job, job);
    ::tcsetpgrp(terminal, job);
    int stops = 0;
    while (true) {
      int status = 0;
      if (::waitpid(job, &status, WUNTRACED) < 0) ::_exit(12);
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status) == 0 && stops == 1 ? 0 : 13);
      if (!WIFSTOPPED(status)) ::_exit(14);
      ++stops;
      ::kill(-job, SIGCONT);  // as fg does
    }
  }
  // A hung job never ends: it is given 20 s, then the whole session is ended.
  int status = 0;
  pid_t ended = 0;
  for (int tenth = 0; tenth < 200 && ended == 0; ++tenth) {
    ended = ::waitpid(shell, &status, WNOHANG);
    if (ended == 0) {
      const timespec pause{0, 100'000'000L};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (ended == 0) {
    ::kill(-shell, SIGKILL);
    ::waitpid(shell, &status, 0);
    FAIL() << "the job hung after the stop key";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-12: set-up, 13: not stopped once or failed";
  EXPECT_TRUE(fs::exists("ran"));
}

// What a run that another process of the run's own family starts finds at its reservation: the
// process that reserved the folder passes its descriptor on (to its interpreter, and so to
// whatever that starts), and a run given it is held by its own run. A lock that another program
// took, on a descriptor of its own that it passed on too, is another holder's.
TEST_F(InFolder, ReservationPassedOnToAChildIsTheOwnRuns) {
  const auto reservationInAChild = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      PosixFolderReservation inner;
      ::_exit(static_cast<int>(inner.reserve()));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? static_cast<Reservation>(WEXITSTATUS(status)) : Reservation{};
  };
  PosixFolderReservation run;
  ASSERT_EQ(run.reserve(), Reservation::reserved);
  EXPECT_EQ(reservationInAChild(), Reservation::heldByOwnRun);
  run.release();
  const int other = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(reservationInAChild(), Reservation::busy);
  // Nothing tried its lock: the other program's open still holds it, and nobody else can have
  // it.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(run.reserve(), Reservation::busy);
  ::close(other);
  EXPECT_EQ(run.reserve(), Reservation::reserved);
}

TEST_F(InFolder, PosixAndFakeFilesKeepTheSameContract) {
  PosixFiles posix;
  checkContract(posix, [](const std::string& name) { fs::create_directory(name); });
  FakeFiles fake;
  checkContract(fake, [&](const std::string& name) { fake.entries[name].directory = true; });
}

TEST_F(InFolder, CreateForWritingReplacesAndKeepsLockedFilesUntouched) {
  PosixFiles files;
  writeFile("grelmota.inp", "work");
  auto work = files.open("grelmota.inp", FileAccess::readOnly);
  ASSERT_TRUE(work.ok());
  writeFile("grelmota.out", "an older and longer output");
  auto out = files.createForWriting("grelmota.out", *work.value);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value->append({reinterpret_cast<const std::uint8_t*>("new"), 3}),
            FileCondition::none);
  EXPECT_EQ(out.value->close(), FileCondition::none);
  EXPECT_EQ(readFile("grelmota.out"), "new");

  // Another process takes a write lock; every open is refused, and nothing is emptied.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open("grelmota.out", O_RDWR);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::fcntl(fd, F_SETLK, &lock);
    (void)::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  EXPECT_EQ(files.createForWriting("grelmota.out", *work.value).condition,
            FileCondition::sharingViolation);
  EXPECT_EQ(files.open("grelmota.out", FileAccess::readOnly).condition,
            FileCondition::sharingViolation);
  EXPECT_EQ(readFile("grelmota.out"), "new");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST_F(InFolder, FullDiskIsReportedAtTheWriteThatMetIt) {
  PosixFiles files;
  writeFile("grelmota.inp", "work");
  auto work = files.open("grelmota.inp", FileAccess::readOnly);
  ASSERT_TRUE(work.ok());
  fs::create_symlink("/dev/full", "grelmota.out");
  auto out = files.createForWriting("grelmota.out", *work.value);
  ASSERT_TRUE(out.ok());
  const std::string block(512, 'b');
  // Gathered appends go out at the close, which reports the full disk.
  EXPECT_EQ(out.value->append({reinterpret_cast<const std::uint8_t*>(block.data()), 512}),
            FileCondition::none);
  EXPECT_EQ(out.value->close(), FileCondition::fewerBytesWritten);
}

TEST_F(InFolder, RemovedCurrentFolderMeansTheDriveIsAbsent) {
  fs::create_directory("gone");
  fs::current_path("gone");
  fs::remove(folder_ / "gone");
  PosixFiles files;
  EXPECT_EQ(files.createEmpty("grelmota.DBM"), FileCondition::driveAbsent);
  EXPECT_EQ(files.open("grelmota.inp", FileAccess::readWrite).condition,
            FileCondition::driveAbsent);
  fs::current_path(folder_);
  EXPECT_EQ(files.open("sub/x", FileAccess::readOnly).condition, FileCondition::pathNotFound);
}

// Another user's link put under a fixed name right before one of the opens that the layer
// makes, at each of them in turn, as another member of a shared folder could: nothing is
// written to the file it leads to, nothing is made where it leads, nothing is read from there,
// and a file of the run's own that a link of its own leads to is not emptied when the open is
// refused. Each open either gives a file of the run's own or is refused as another holder's.
TEST_F(InFolder, AnotherUsersLinkSwappedInBeforeAnyOpenIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: gives a link to another user";
  constexpr uid_t kIntruder = 1001;
  fs::create_directory("home");
  const std::string victim = (folder_ / "home" / "notes").string();
  const std::string unmade = (folder_ / "home" / "never-made").string();
  const std::string kVictimText = "the user's own notes";
  const std::string kOwnText = "the user's own earlier output";

  struct Operation {
    const char* name;
    std::function<FileResult<std::string>(PosixFiles&, File&)> run;  // what it read, if anything
  };
  const Operation operations[] = {
      {"grelmota.out",
       [](PosixFiles& files, File& work) -> FileResult<std::string> {
         auto out = files.createForWriting("grelmota.out", work);
         if (!out.ok()) return {{}, out.condition};
         (void)out.value->append({reinterpret_cast<const std::uint8_t*>("new"), 3});
         return {{}, out.value->close()};
       }},
      {"grelmota.DBM",
       [](PosixFiles& files, File&) -> FileResult<std::string> {
         return {{}, files.createEmpty("grelmota.DBM")};
       }},
      {"grelmota.inp", [](PosixFiles& files, File&) -> FileResult<std::string> {
         auto in = files.open("grelmota.inp", FileAccess::readWrite);
         if (!in.ok()) return {{}, in.condition};
         const auto bytes = in.value->bytesAt(0);
         return {std::string(bytes.value.begin(), bytes.value.end()), bytes.condition};
       }}};
  enum class Start { missing, ownFile, ownLink };
  const char* const startNames[] = {"no entry", "a file of the run's user",
                                    "a link of the run's user"};

  for (const Operation& operation : operations) {
    for (const Start start : {Start::missing, Start::ownFile, Start::ownLink}) {
      for (const std::string& target : {victim, unmade}) {
        for (int moment = 1; moment <= 5; ++moment) {
          SCOPED_TRACE(std::string(operation.name) + " was " + startNames[static_cast<int>(start)] +
                       "; a link to " + target + " before open " + std::to_string(moment));
          for (const char* name : {"grelmota.out", "grelmota.DBM", "grelmota.inp", "mine"}) {
            fs::remove(name);
          }
          writeFile(victim, kVictimText);
          fs::remove(unmade);
          writeFile("work", "work");
          if (start == Start::ownFile) writeFile(operation.name, kOwnText);
          if (start == Start::ownLink) {
            writeFile("mine", kOwnText);
            fs::create_symlink("mine", operation.name);
          }
          PosixFiles files;
          auto work = files.open("work", FileAccess::readOnly);
          ASSERT_TRUE(work.ok());

          int opens = 0;
          beforeEveryOpen = [&](const char*) {
            if (++opens != moment) return;
            ::unlink(operation.name);
            ASSERT_EQ(::symlink(target.c_str(), operation.name), 0);
            ASSERT_EQ(::lchown(operation.name, kIntruder, kIntruder), 0);
          };
          const auto result = operation.run(files, *work.value);
          beforeEveryOpen = nullptr;

          EXPECT_TRUE(result.condition == FileCondition::none ||
                      result.condition == FileCondition::sharingViolation ||
                      result.condition == FileCondition::fileNotFound)
              << static_cast<int>(result.condition);
          EXPECT_EQ(readFile(victim), kVictimText);
          EXPECT_FALSE(fs::exists(fs::symlink_status(unmade)));
          EXPECT_NE(result.value, kVictimText);
          if (start == Start::ownLink && result.condition != FileCondition::none) {
            EXPECT_EQ(readFile("mine"), kOwnText);
          }
        }
      }
    }
  }
}

TEST(TerminalText, ReportsInTheTerminalsCharsetAndControlBytesOfItemsShownSafely) {
  const std::string_view report =
      "Unzul\x84ssiger dr\x81"
      "cken \x94\x9a\xe1\r\n";
  EXPECT_EQ(terminalText(report, TextKind::report, TerminalCharset::utf8),
            "Unzul\xc3\xa4ssiger dr\xc3\xbc"
            "cken \xc3\xb6\xc3\x9c\xc3\x9f\r\n");
  EXPECT_EQ(terminalText(report, TextKind::report, TerminalCharset::latin1),
            "Unzul\xe4ssiger dr\xfc"
            "cken \xf6\xdc\xdf\r\n");
  EXPECT_EQ(terminalText("a\tb\x1b[2J\x7f\x84", TextKind::item, TerminalCharset::utf8),
            "a?b?[2J?\x84");
}

TEST(TerminalText, C1ControlsOfItemsShowAsQuestionMarks) {
  // (item, charset, shown)
  const std::tuple<std::string_view, TerminalCharset, std::string_view> cases[] = {
      // CSI and NEL as characters, beside characters whose bytes lie in 0x80 to 0x9F.
      {"a\xc2\x9b"
       "2Jb\xc2\x85\xe2\x82\xac\xc3\xbc",
       TerminalCharset::utf8, "a?2Jb?\xe2\x82\xac\xc3\xbc"},
      // U+00A0 is no control; bytes that form no character stay as they are.
      {"\xc2\xa0\xe4\x9b\xc2", TerminalCharset::utf8, "\xc2\xa0\xe4\x9b\xc2"},
      {"a\x9b"
       "2J\x85\xe4\xa0",
       TerminalCharset::latin1, "a?2J?\xe4\xa0"},
  };
  for (const auto& [item, charset, shown] : cases) {
    EXPECT_EQ(terminalText(item, TextKind::item, charset), shown) << item;
  }
}

TEST(CursorReportReader, TakesTheReportApartFromTypedBytes) {
  // (bytes from the terminal, column or -1 when no report completes, typed bytes)
  const std::tuple<std::string_view, int, std::string_view> cases[] = {
      {"\x1b[24;1R", 0, ""},
      {"ls\x1b[12;40R", 39, "ls"},
      {"\x1b[A\x1b[3;5R", 4, "\x1b[A"},  // an arrow typed before the answer
      {"\x1b\x1b[2;2R", 1, "\x1b"},      // the Escape key alone
      {"\x1b[;5Rq\x1b[1;", -1, "\x1b[;5Rq\x1b[1;"},
  };
  for (const auto& [bytes, column, typed] : cases) {
    CursorReportReader reader;
    bool complete = false;
    for (const char c : bytes) complete = reader.take(c) || complete;
    EXPECT_EQ(complete ? reader.column() : -1, column) << bytes;
    EXPECT_EQ(reader.typed(), typed) << bytes;
  }
}

TEST(TerminalText, CharsetFromTheLocale) {
  const std::pair<const char*, TerminalCharset> cases[] = {
      {"de_DE.UTF-8", TerminalCharset::utf8},
      {"de_DE.ISO-8859-1", TerminalCharset::latin1},
      {"de_DE@euro", TerminalCharset::utf8},
      {"C", TerminalCharset::utf8},
  };
  for (const auto& [locale, charset] : cases) {
    ::setenv("LC_ALL", locale, 1);
    EXPECT_EQ(terminalCharsetFromLocale(), charset) << locale;
  }
  ::unsetenv("LC_ALL");
}

}  // namespace
}  // namespace grelmota::test
