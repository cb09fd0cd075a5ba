// The POSIX layer on real files: the errno table, the lock probe, reads served from a block,
// write-behind that reports a full disk, and the terminal's view of report texts. The same
// contract cases run against the in-memory files, so that the fake stays honest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

namespace grelmota::test {
namespace {

namespace fs = std::filesystem;

// grelmota-command reads a name in double quotes literally; a quote of the name is doubled.
TEST(PosixQuoting, NameStandsInDoubleQuotes) {
  EXPECT_EQ(quoteFileName("INDEX.htm"), "\"INDEX.htm\"");
  EXPECT_EQ(quoteFileName("A\"B|C%OS%.htm"), "\"A\"\"B|C%OS%.htm\"");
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

// The interpreter starts with the dispositions and the mask the program was started with,
// whatever the program has done to them since: a signal it changed gets its default back, one
// it was started with ignored stays ignored, and the mask is the one of the start. Run in a
// child process, whose signals the test may change.
TEST_F(InFolder, InterpreterStartsWithTheSignalsTheProgramWasStartedWith) {
  writeFile("interpreter", "#!/bin/sh\nexec grep -E '^Sig(Blk|Ign):' /proc/self/status >signals\n");
  ::chmod("interpreter", 0755);
  const pid_t test = ::fork();
  if (test == 0) {
    // The start: a hang-up ignored by whoever started the program, SIGUSR1 blocked.
    ::signal(SIGHUP, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    writeFile("expected", blockedAndIgnored());
    sigset_t changed;
    sigemptyset(&changed);
    sigaddset(&changed, SIGINT);
    sigaddset(&changed, SIGUSR2);
    PosixProcesses processes(changed);
    // What the program does meanwhile: a key ignored while the command runs, a handler of its
    // own, another mask.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGUSR2, note);
    ::sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    sigset_t other;
    sigemptyset(&other);
    sigaddset(&other, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &other, nullptr);
    const InterpreterRun run = processes.runInterpreter("./interpreter", "x");
    ::_exit(run.start == StartResult::ran && run.exitStatus == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile("signals"), readFile("expected"));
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
