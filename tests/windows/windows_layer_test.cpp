// The Windows layer in process: the system's error codes as the program's conditions, the
// command tail and the environment as the program sees them, the text it shows, the keys it
// takes from the console's input, the interpreter's start, and its files on real files.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/windows_console.h"
#include "platform/windows/windows_files.h"
#include "platform/windows/windows_folder.h"
#include "platform/windows/windows_keyboard.h"
#include "platform/windows/windows_processes.h"
#include "platform/windows/windows_text.h"

namespace grelmota {
namespace {

using Op = WindowsFileOperation;

// Every code the layer names, those that wine never gives (19, 21, 23 and the other device
// codes, 33 on a read, 39) included, and what an unnamed code means.
TEST(WindowsErrors, EveryCodeOfTheTable) {
  struct Case {
    DWORD code;
    Op operation;
    FileCondition condition;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, Op::open, FileCondition::fileNotFound},
      {ERROR_PATH_NOT_FOUND, Op::create, FileCondition::pathNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, Op::open, FileCondition::noFreeHandle},
      {ERROR_ACCESS_DENIED, Op::remove, FileCondition::accessDenied},
      {ERROR_INVALID_DRIVE, Op::open, FileCondition::driveAbsent},
      {ERROR_WRITE_PROTECT, Op::create, FileCondition::writeProtected},
      {ERROR_WRITE_PROTECT, Op::write, FileCondition::writeProtected},
      {ERROR_NOT_READY, Op::read, FileCondition::notReady},
      {ERROR_CRC, Op::read, FileCondition::mediumUnreadable},
      {ERROR_WRITE_FAULT, Op::write, FileCondition::writeFault},
      {ERROR_SEEK, Op::read, FileCondition::hardwareError},
      {ERROR_SECTOR_NOT_FOUND, Op::read, FileCondition::hardwareError},
      {ERROR_READ_FAULT, Op::read, FileCondition::hardwareError},
      {ERROR_GEN_FAILURE, Op::close, FileCondition::hardwareError},
      {ERROR_IO_DEVICE, Op::read, FileCondition::hardwareError},
      {ERROR_IO_DEVICE, Op::write, FileCondition::writeFault},
      {ERROR_SHARING_VIOLATION, Op::open, FileCondition::sharingViolation},
      {ERROR_SHARING_VIOLATION, Op::remove, FileCondition::sharingViolation},
      {ERROR_LOCK_VIOLATION, Op::read, FileCondition::sharingViolation},
      {ERROR_LOCK_VIOLATION, Op::write, FileCondition::sharingViolation},
      {ERROR_CANNOT_MAKE, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_HANDLE_DISK_FULL, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_DISK_FULL, Op::create, FileCondition::noDirectoryEntry},
      {ERROR_HANDLE_DISK_FULL, Op::write, FileCondition::fewerBytesWritten},
      {ERROR_DISK_FULL, Op::close, FileCondition::fewerBytesWritten},
      {1295, Op::create, FileCondition::noDirectoryEntry},
      {1295, Op::write, FileCondition::fewerBytesWritten},
      {ERROR_FILE_TOO_LARGE, Op::write, FileCondition::fewerBytesWritten},
      {ERROR_FILE_TOO_LARGE, Op::open, FileCondition::accessDenied},
      {ERROR_USER_MAPPED_FILE, Op::write, FileCondition::sharingViolation},
      {ERROR_NOT_ENOUGH_MEMORY, Op::open, FileCondition::outOfMemory},
      {ERROR_OUTOFMEMORY, Op::read, FileCondition::outOfMemory},
      {ERROR_OPERATION_ABORTED, Op::open, FileCondition::interrupted},
      {ERROR_INVALID_NAME, Op::open, FileCondition::accessDenied},
      {ERROR_INVALID_HANDLE, Op::read, FileCondition::accessDenied},
      {ERROR_SUCCESS, Op::open, FileCondition::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyWindowsError(c.code, c.operation), c.condition) << c.code;
  }
}

TEST(WindowsProcess, CommandTailIsTheLineLessTheProgramsName) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"grelmota index", " index\r"},
      {L"grelmota \"my page\"", " \"my page\"\r"},
      {L"\"C:\\Program Files\\grelmota\\grelmota.exe\"  two  blanks ", "  two  blanks \r"},
      {L"grelmota\tindex", "\tindex\r"},
      {L"\"grelmota\"index", "index\r"},
      {L"grelmota", "\r"},
      {L"\"unclosed quote", "\r"},
      {L"grelmota Gr\u00fc\u00dfe \u20ac",
       " Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac\r"},
  };
  for (const auto& [line, tail] : cases) {
    EXPECT_EQ(commandTailOf(line), tail);
  }
}

TEST(WindowsText, NamesRoundTripThroughUtf8AndReportsComeFromCodePage437) {
  // A lone surrogate, which a Windows name may hold, comes back as itself.
  const std::wstring names[] = {L"index.htm", L"\u00c4rger \U0001F600.htm", L"a\xD800z", L"\xDC01"};
  for (const std::wstring& name : names) EXPECT_EQ(toUtf16(toUtf8(name)), name);
  EXPECT_EQ(toUtf16("bad \xff byte \xc3"), L"bad \xFFFD byte \xFFFD");
  EXPECT_EQ(consoleText("Unzul\x84ssiger dr\x81"
                        "cken \x94\x9a\xe1\r\n",
                        TextKind::report),
            L"Unzul\u00e4ssiger dr\u00fccken \u00f6\u00dc\u00df\r\n");
  // A name shows as typed, but control characters would move the cursor or drive the console.
  EXPECT_EQ(consoleText("Gr\xc3\xbc\xc3\x9f"
                        "e\t\x1b[2J\x7f\xc2\x9b",
                        TextKind::item),
            L"Gr\u00fc\u00dfe??[2J??");
}

TEST(WindowsProcess, InterpreterEntryIsFoundWithoutRegardToCase) {
  const std::pair<std::wstring, std::string> cases[] = {
      {L"ComSpec=C:\\windows\\system32\\cmd.exe", "COMSPEC=C:\\windows\\system32\\cmd.exe"},
      {L"comspec=D:\\tools\\shell.exe", "COMSPEC=D:\\tools\\shell.exe"},
      {L"COMSPEC=", "COMSPEC="},
      {L"COMSPECS=x", "COMSPECS=x"},
      {L"=C:=C:\\work", "=C:=C:\\work"},
      {L"Path=C:\\bin", "Path=C:\\bin"},
  };
  for (const auto& [entry, seen] : cases) EXPECT_EQ(programEntry(entry), seen);

  ASSERT_TRUE(::SetEnvironmentVariableW(L"ComSpec", L"C:\\shell\\x.exe"));
  WindowsProcesses processes;
  const auto entries = processes.environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "COMSPEC=C:\\shell\\x.exe"), entries.end());
  EXPECT_EQ(interpreterCommandLine("C:\\Program Files\\x.exe", "del grelmota.inp >nul"),
            L"\"C:\\Program Files\\x.exe\" /C del grelmota.inp >nul");
}

std::wstring ownPathForTest() {
  wchar_t path[MAX_PATH * 2];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return {path, length};
}

std::string systemShell() {
  wchar_t system[MAX_PATH];
  if (::GetSystemDirectoryW(system, MAX_PATH) == 0) return {};
  return toUtf8(system) + "\\cmd.exe";
}

std::string tempPath(const std::string& name) {
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  return toUtf8(temp) + name + "-" + std::to_string(::GetCurrentProcessId());
}

// Wine now and then fails a start under load with ERROR_INTERNAL_ERROR (the new process died
// while wine set it up): such a start, and only such, is made once more.
InterpreterRun runRetried(WindowsProcesses& processes, const std::string& interpreter,
                          const std::string& command) {
  InterpreterRun run = processes.runInterpreter(interpreter, command);
  if (run.start == StartResult::failed && ::GetLastError() == ERROR_INTERNAL_ERROR) {
    run = processes.runInterpreter(interpreter, command);
  }
  return run;
}

TEST(WindowsProcess, InterpreterStartsAreWaitedForOrRefused) {
  WindowsProcesses processes;
  // The default interpreter lives beside the program.
  const std::string own = toUtf8(ownPathForTest());
  EXPECT_EQ(processes.defaultInterpreter(),
            own.substr(0, own.find_last_of('\\') + 1) + "grelmota-command.exe");
  EXPECT_EQ(processes.runInterpreter("C:\\no\\such\\interpreter.exe", "del x").start,
            StartResult::failed);
  // The program itself as its interpreter would start a run that waits for this one.
  EXPECT_EQ(processes.runInterpreter(own, "del x").start, StartResult::failed);

  // The system's interpreter carries out the command before the start returns.
  const std::string shell = systemShell();
  ASSERT_FALSE(shell.empty());
  const std::string marker = tempPath("grelmota-started");
  auto runShell = [&](const std::string& command) { return runRetried(processes, shell, command); };
  const InterpreterRun echoed = runShell("echo started>\"" + marker + "\"");
  EXPECT_EQ(echoed.start, StartResult::ran);
  EXPECT_EQ(echoed.exitStatus, 0);
  EXPECT_NE(::GetFileAttributesW(toUtf16(marker).c_str()), INVALID_FILE_ATTRIBUTES);
  ::DeleteFileW(toUtf16(marker).c_str());
  const InterpreterRun failed = runShell("exit 3");
  EXPECT_EQ(failed.start, StartResult::ran);
  EXPECT_EQ(failed.exitStatus, 3);
}

// cmd.exe writes its messages to standard error, which ">nul" does not take: a command whose
// output goes to NUL gives the interpreter the null device as standard output and error, any
// other command the program's own handles.
TEST(WindowsProcess, InterpreterOfACommandToNulWritesNowhere) {
  EXPECT_TRUE(sendsOutputToNul("del grelmota.inp >nul"));
  EXPECT_TRUE(sendsOutputToNul("copy \"A.htm\" grelmota.inp >NUL"));
  EXPECT_FALSE(sendsOutputToNul("del grelmota.inp"));
  EXPECT_FALSE(sendsOutputToNul("copy a.htm b.htm >nul.htm"));
  EXPECT_FALSE(sendsOutputToNul(">nul"));

  const std::string shell = systemShell();
  ASSERT_FALSE(shell.empty());
  const std::string errors = tempPath("grelmota-errors");
  const HANDLE file =
      ::CreateFileW(toUtf16(errors).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE ownErrors = ::GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_ERROR_HANDLE, file));
  auto errorBytes = [&] {
    LARGE_INTEGER size{};
    ::GetFileSizeEx(file, &size);
    return size.QuadPart;
  };
  WindowsProcesses processes;
  const std::string missing = "del \"" + tempPath("grelmota-no-such-file") + "\"";
  const InterpreterRun quiet = runRetried(processes, shell, missing + " >nul");
  const auto afterQuiet = errorBytes();
  const InterpreterRun told = runRetried(processes, shell, missing);
  const auto afterTold = errorBytes();
  ::SetStdHandle(STD_ERROR_HANDLE, ownErrors);
  ::CloseHandle(file);
  EXPECT_EQ(quiet.start, StartResult::ran);
  EXPECT_EQ(told.start, StartResult::ran);
  EXPECT_EQ(afterQuiet, 0);
  EXPECT_GT(afterTold, 0) << "cmd.exe reports a missing file on standard error";
}

TEST(WindowsKeyboard, OnlyThePauseKeyAndCtrlPAreTakenFromTheInput) {
  auto key = [](WORD virtualKey, wchar_t c, DWORD controls, bool down) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down;
    event.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    event.Event.KeyEvent.uChar.UnicodeChar = c;
    event.Event.KeyEvent.dwControlKeyState = controls;
    return event;
  };
  struct Case {
    INPUT_RECORD event;
    KeyEventKind kind;
    bool endsWait;
  };
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  const Case cases[] = {
      {key(VK_PAUSE, 0, 0, true), KeyEventKind::pauseRequest, false},
      {key(VK_PAUSE, 0, 0, false), KeyEventKind::requestKeyUp, false},
      {key('P', 0x10, LEFT_CTRL_PRESSED, true), KeyEventKind::echoRequest, true},
      {key('P', 0x10, RIGHT_CTRL_PRESSED, false), KeyEventKind::requestKeyUp, false},
      {key(0, 0x10, 0, true), KeyEventKind::echoRequest, true},  // a terminal's character
      {key('P', L'p', 0, true), KeyEventKind::other, true},
      {key('P', L'P', SHIFT_PRESSED, true), KeyEventKind::other, true},
      // AltGr is Ctrl and Alt together: a character of the keyboard, not a request.
      {key('P', 0, LEFT_CTRL_PRESSED | RIGHT_ALT_PRESSED, true), KeyEventKind::other, true},
      {key('C', 0x03, LEFT_CTRL_PRESSED, true), KeyEventKind::other, true},
      {key(VK_RETURN, L'\r', 0, true), KeyEventKind::other, true},
      {key(VK_SHIFT, 0, SHIFT_PRESSED, true), KeyEventKind::other, false},
      {key(VK_CONTROL, 0, LEFT_CTRL_PRESSED, true), KeyEventKind::other, false},
      {key(VK_MENU, 0, LEFT_ALT_PRESSED, true), KeyEventKind::other, false},
      {key(VK_CAPITAL, 0, 0, true), KeyEventKind::other, false},
      {key(VK_NUMLOCK, 0, 0, true), KeyEventKind::other, false},
      {key(VK_INSERT, 0, 0, true), KeyEventKind::other, false},
      {key('A', L'a', 0, false), KeyEventKind::other, false},
      {focus, KeyEventKind::other, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(classifyKeyEvent(cases[i].event), cases[i].kind) << i;
    EXPECT_EQ(endsKeyWait(cases[i].event), cases[i].endsWait) << i;
  }
}

TEST(WindowsKeyboard, ControlHandlerOnlyRecordsTheBreak) {
  WindowsKeyboard keyboard;
  EXPECT_EQ(keyboard.requestFlag(), 0);
  EXPECT_TRUE(WindowsKeyboard::onControlEvent(CTRL_C_EVENT));
  EXPECT_TRUE(WindowsKeyboard::onControlEvent(CTRL_BREAK_EVENT));
  EXPECT_NE(keyboard.requestFlag(), 0);
  EXPECT_EQ(::WaitForSingleObject(WindowsKeyboard::breakEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(keyboard.takeRequests(),
            (std::vector<KeyRequest>{KeyRequest::breakRun, KeyRequest::breakRun}));
  EXPECT_EQ(keyboard.requestFlag(), 0);
  // Closing the console is the system's to handle.
  EXPECT_FALSE(WindowsKeyboard::onControlEvent(CTRL_CLOSE_EVENT));

  // While a command runs the keys are the interpreter's, and do not count afterwards.
  keyboard.suspendWatch();
  EXPECT_TRUE(WindowsKeyboard::onControlEvent(CTRL_C_EVENT));
  keyboard.resumeWatch();
  EXPECT_EQ(keyboard.requestFlag(), 0);
  EXPECT_TRUE(keyboard.takeRequests().empty());

  // While the console waits for a key, a break only ends the wait: afterwards it is neither
  // recorded nor pending, so that it cuts no console write and ends no wait for another run.
  keyboard.beginKeyWait();
  EXPECT_TRUE(WindowsKeyboard::onControlEvent(CTRL_BREAK_EVENT));
  EXPECT_EQ(::WaitForSingleObject(WindowsKeyboard::breakEvent(), 0), WAIT_OBJECT_0);
  keyboard.endKeyWait();
  EXPECT_FALSE(WindowsKeyboard::breakPending());
  EXPECT_EQ(::WaitForSingleObject(WindowsKeyboard::breakEvent(), 0),
            static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(keyboard.takeRequests().empty());
}

// A read of a file on a share that does not answer would hold the run; a break cancels it.
// A pipe that nobody writes to stands for that share.
TEST(WindowsKeyboard, BreakCancelsTheSystemCallItsThreadWaitsIn) {
  WindowsKeyboard keyboard;
  const std::wstring name =
      L"\\\\.\\pipe\\grelmota-silent-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE server =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 1, 64, 64, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const HANDLE client =
      ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  BOOL read = TRUE;
  DWORD error = 0;
  bool done = false;
  std::thread waiting([&] {
    const BreakCancelsWait cancellable;
    char byte = 0;
    DWORD count = 0;
    read = ::ReadFile(client, &byte, 1, &count, nullptr);
    error = ::GetLastError();
    done = true;
  });
  // Breaks until the wait has been cancelled; a byte ends it if the system cannot cancel.
  for (int i = 0; i < 100 && !done; ++i) {
    ::Sleep(50);
    WindowsKeyboard::onControlEvent(CTRL_C_EVENT);
  }
  DWORD written = 0;
  if (!done) ::WriteFile(server, "x", 1, &written, nullptr);
  waiting.join();
  EXPECT_FALSE(read);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(keyboard.takeRequests().empty());
  ::CloseHandle(client);
  ::CloseHandle(server);
}

// Everything a pipe holds now, taken out of it.
std::string drainPipe(HANDLE reader) {
  std::string taken;
  DWORD available = 0;
  while (::PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    std::string piece(available, '\0');
    DWORD count = 0;
    if (!::ReadFile(reader, piece.data(), available, &count, nullptr)) break;
    taken.append(piece, 0, count);
  }
  return taken;
}

// Standard output a pipe that nobody reads: a break ends the console's write that waits and
// drops what the pipe did not take; later text no longer waits, and a pipe with room then
// takes what it can at once.
TEST(WindowsConsole, BreakEndsAWriteToAPipeNobodyReads) {
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(::CreatePipe(&reader, &writer, nullptr, 4096));
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, writer);
  const std::string first(1 << 16, 'a');
  const std::string later(100, 'b');
  std::string held;
  {
    WindowsKeyboard keyboard;
    WindowsConsole console(keyboard);
    std::atomic<int> done{0};
    std::thread run([&] {
      console.write(first, TextKind::item);
      console.flush();
      done = 1;
      // The run takes the break and ends; its last text finds the pipe as full as before.
      (void)keyboard.takeRequests();
      console.write(later, TextKind::item);
      console.flush();
      done = 2;
    });
    for (int i = 0; i < 100 && done == 0; ++i) {
      ::Sleep(50);
      WindowsKeyboard::onControlEvent(CTRL_C_EVENT);
    }
    for (int i = 0; i < 100 && done != 2; ++i) ::Sleep(50);
    const int reached = done;
    // A write that nothing ended is let go by reading, so that the test ends all the same.
    while (done != 2) held += drainPipe(reader);
    run.join();
    held += drainPipe(reader);
    EXPECT_EQ(reached, 2) << "the console still waited for the pipe";
    const std::size_t as = held.find_first_not_of('a');
    const std::size_t aCount = as == std::string::npos ? held.size() : as;
    EXPECT_LT(aCount, first.size());
    EXPECT_EQ(held.substr(aCount), std::string(held.size() - aCount, 'b'));
    EXPECT_LE(held.size() - aCount, later.size());

    // The pipe has room now: what it takes at once goes out.
    (void)keyboard.takeRequests();
    console.write("*Unterbrochen*", TextKind::report);
    console.flush();
    EXPECT_EQ(drainPipe(reader), "*Unterbrochen*");
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  ::CloseHandle(writer);
  ::CloseHandle(reader);
}

TEST(WindowsPrinter, EchoGoesToThePrinterAndAPrinterThatTakesNothingIsDropped) {
  // A pipe stands for the printer, with room for a little echo.
  const std::wstring name =
      L"\\\\.\\pipe\\grelmota-printer-" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE reader =
      ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 1, 0, 4096, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  {
    WindowsPrinter printer(name);
    printer.write("Es gab 3 Kommentar(e)");
    char bytes[64]{};
    DWORD count = 0;
    ASSERT_TRUE(::ReadFile(reader, bytes, sizeof bytes, &count, nullptr));
    EXPECT_EQ(std::string(bytes, count), "Es gab 3 Kommentar(e)");
    // Nobody reads any more: a write that the pipe cannot take in time ends the echo, and the
    // run goes on.
    const std::string page(1 << 20, 'x');
    printer.write(page);
    printer.write(page);
    // The printer has let go of it while it is still alive: the pipe is broken once drained.
    while (::ReadFile(reader, bytes, sizeof bytes, &count, nullptr) && count > 0) {
    }
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
  ::CloseHandle(reader);
  WindowsPrinter absent(L"\\\\.\\pipe\\grelmota-no-such-printer");
  absent.write("dropped");
}

class WindowsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    folder_ = std::wstring(temp) + L"grelmota-windows-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(folder_.c_str(), nullptr);
    wchar_t previous[MAX_PATH];
    ::GetCurrentDirectoryW(MAX_PATH, previous);
    previous_ = previous;
    ASSERT_TRUE(::SetCurrentDirectoryW(folder_.c_str()));
  }
  void TearDown() override {
    ::SetCurrentDirectoryW(previous_.c_str());
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW((folder_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        ::DeleteFileW((folder_ + L"\\" + found.cFileName).c_str());
      } while (::FindNextFileW(search, &found));
      ::FindClose(search);
    }
    ::RemoveDirectoryW(folder_.c_str());
  }

  static std::string contentOf(const wchar_t* name) {
    const HANDLE file = ::CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "(missing)";
    char bytes[256]{};
    DWORD count = 0;
    ::ReadFile(file, bytes, sizeof bytes, &count, nullptr);
    ::CloseHandle(file);
    return {bytes, count};
  }

  static std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  std::wstring folder_;
  std::wstring previous_;
};

TEST_F(WindowsOnDisk, FilesReadAtAnyOffsetAndWriteWhatWasAppended) {
  WindowsFiles files;
  ASSERT_EQ(files.createEmpty("grelmota.inp"), FileCondition::none);
  auto source = files.open("grelmota.inp", FileAccess::readOnly);
  ASSERT_TRUE(source.ok());
  std::string text(600000, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7 % 251);
  auto out = files.createForWriting("grelmota.out", *source.value);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value->append(bytesOf(text.substr(0, 100))), FileCondition::none);
  EXPECT_EQ(out.value->append(bytesOf(text.substr(100))), FileCondition::none);
  EXPECT_EQ(out.value->close(), FileCondition::none);

  auto in = files.open("grelmota.out", FileAccess::readWrite);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in.value->length().value, text.size());
  // Backwards, across block ends, and at the end.
  for (const std::uint64_t offset : {599999ULL, 0ULL, 262143ULL, 262144ULL, 300000ULL, 1ULL}) {
    const auto bytes = in.value->bytesAt(offset);
    ASSERT_TRUE(bytes.ok());
    ASSERT_FALSE(bytes.value.empty());
    EXPECT_EQ(bytes.value[0], static_cast<std::uint8_t>(text[offset])) << offset;
    EXPECT_LE(offset + bytes.value.size(), text.size());
  }
  EXPECT_TRUE(in.value->bytesAt(text.size()).value.empty());
  EXPECT_EQ(in.value->close(), FileCondition::none);

  // Created again for writing, the file is emptied.
  auto again = files.createForWriting("grelmota.out", *source.value);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value->close(), FileCondition::none);
  auto empty = files.open("grelmota.out", FileAccess::readOnly);
  EXPECT_EQ(empty.value->length().value, 0U);
}

TEST_F(WindowsOnDisk, OpenFilesAreSharedWithOtherProgramsAndNamesAreUtf8) {
  WindowsFiles files;
  ASSERT_EQ(files.createEmpty("grelmota.inp"), FileCondition::none);
  auto source = files.open("grelmota.inp", FileAccess::readOnly);
  ASSERT_TRUE(source.ok());
  const std::string name =
      "Gr\xc3\xbc\xc3\x9f"
      "e \xe2\x82\xac.htm";
  ASSERT_EQ(files.createEmpty(name), FileCondition::none);
  EXPECT_NE(::GetFileAttributesW(L"Gr\u00fc\u00dfe \u20ac.htm"), INVALID_FILE_ATTRIBUTES);
  // An existing file keeps its content.
  auto writer = files.createForWriting(name, *source.value);
  ASSERT_TRUE(writer.ok());
  EXPECT_EQ(writer.value->append(bytesOf("<p>")), FileCondition::none);
  EXPECT_EQ(writer.value->close(), FileCondition::none);
  EXPECT_EQ(files.createEmpty(name), FileCondition::none);

  auto open = files.open(name, FileAccess::readWrite);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.value->length().value, 3U);
  // Another program may read and write it meanwhile.
  const HANDLE other =
      ::CreateFileW(L"Gr\u00fc\u00dfe \u20ac.htm", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other, INVALID_HANDLE_VALUE);
  ::CloseHandle(other);
  // One that takes it without sharing makes the program's next open a sharing violation.
  EXPECT_EQ(open.value->close(), FileCondition::none);
  const HANDLE exclusive = ::CreateFileW(L"Gr\u00fc\u00dfe \u20ac.htm", GENERIC_READ, 0, nullptr,
                                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(files.open(name, FileAccess::readOnly).condition, FileCondition::sharingViolation);
  EXPECT_EQ(files.createForWriting(name, *source.value).condition, FileCondition::sharingViolation);
  ::CloseHandle(exclusive);
  EXPECT_EQ(files.remove(name), FileCondition::none);
  EXPECT_EQ(files.remove(name), FileCondition::fileNotFound);
}

// The output is never the file it is made from, the file standard output goes to, or a
// device; refused before anything is emptied.
TEST_F(WindowsOnDisk, OutputThatIsTheSourceOrTheConsolesFileIsRefused) {
  WindowsFiles files;
  const HANDLE made =
      ::CreateFileW(L"grelmota.inp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD count = 0;
  ::WriteFile(made, "<p>", 3, &count, nullptr);
  ::CloseHandle(made);
  auto source = files.open("grelmota.inp", FileAccess::readOnly);
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(files.createForWriting("grelmota.inp", *source.value).condition,
            FileCondition::sharingViolation);
  ASSERT_TRUE(::CreateHardLinkW(L"grelmota.out", L"grelmota.inp", nullptr));
  EXPECT_EQ(files.createForWriting("grelmota.out", *source.value).condition,
            FileCondition::sharingViolation);
  EXPECT_EQ(contentOf(L"grelmota.inp"), "<p>");

  const HANDLE shown =
      ::CreateFileW(L"shown.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_ALWAYS, 0, nullptr);
  ::WriteFile(shown, "banner", 6, &count, nullptr);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, shown);
  EXPECT_EQ(files.createForWriting("shown.txt", *source.value).condition,
            FileCondition::sharingViolation);
  ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  ::CloseHandle(shown);
  EXPECT_EQ(contentOf(L"shown.txt"), "banner");

  EXPECT_EQ(files.open("NUL", FileAccess::readWrite).condition, FileCondition::sharingViolation);
  EXPECT_EQ(files.createForWriting("nul", *source.value).condition,
            FileCondition::sharingViolation);
}

HANDLE openFolder(const std::wstring& name) {
  return ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

TEST_F(WindowsOnDisk, OneRunAtATimeReservesTheFolderUnderAnyOfItsNames) {
  WindowsFolderReservation first;
  ASSERT_EQ(first.reserve(), Reservation::reserved);
  EXPECT_EQ(first.reserve(), Reservation::reserved);

  // A mutex belongs to a thread: another thread stands for another run, here in the same
  // folder under another spelling of its name.
  std::wstring otherName = folder_ + L"\\.";
  for (wchar_t& c : otherName) c = static_cast<wchar_t>(::towupper(c));
  const HANDLE busySeen = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Reservation before = Reservation::unavailable;
  Reservation after = Reservation::unavailable;
  int waits = 0;
  std::thread other([&] {
    const HANDLE folder = openFolder(otherName);
    EXPECT_EQ(reservationName(folder), reservationName(openFolder(folder_)));
    ::CloseHandle(folder);
    WindowsFolderReservation second;
    before = second.reserve();
    ::SetEvent(busySeen);
    after = before;
    while (after == Reservation::busy && waits < 200) {
      second.awaitRelease();
      ++waits;
      after = second.reserve();
    }
  });
  ::WaitForSingleObject(busySeen, 10000);
  first.release();
  other.join();
  ::CloseHandle(busySeen);
  EXPECT_EQ(before, Reservation::busy);
  EXPECT_EQ(after, Reservation::reserved);

  // The parent folder has a reservation of its own.
  const std::wstring here = reservationName(openFolder(folder_));
  EXPECT_FALSE(here.empty());
  EXPECT_NE(reservationName(openFolder(folder_ + L"\\..")), here);
}

// Another user's global reservation that this one may not take part in: runs of this
// session still take turns under a local one.
TEST_F(WindowsOnDisk, ReservationThatCannotBeJoinedFallsBackToTheSession) {
  const HANDLE here = openFolder(folder_);
  const std::wstring name = reservationName(here);
  ::CloseHandle(here);
  PSECURITY_DESCRIPTOR nobodyMay = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:", SDDL_REVISION_1,
                                                                     &nobodyMay, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nobodyMay, FALSE};
  const HANDLE squatter = ::CreateMutexW(&attributes, FALSE, name.c_str());
  ASSERT_NE(squatter, nullptr);
  ::LocalFree(nobodyMay);
  if (::OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()) != nullptr) {
    ::CloseHandle(squatter);
    GTEST_SKIP() << "this system does not check the rights of named objects";
  }
  WindowsFolderReservation first;
  EXPECT_EQ(first.reserve(), Reservation::reserved);
  Reservation second = Reservation::unavailable;
  std::thread other([&] {
    WindowsFolderReservation another;
    second = another.reserve();
  });
  other.join();
  EXPECT_EQ(second, Reservation::busy);
  ::CloseHandle(squatter);
}

TEST_F(WindowsOnDisk, RedirectedOutputGetsTheBytes) {
  const HANDLE file =
      ::CreateFileW(L"console.txt", GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, file);
  {
    WindowsKeyboard keyboard;
    WindowsConsole console(keyboard);
    EXPECT_FALSE(console.outputIsConsole());
    EXPECT_EQ(console.cursorColumn(), -1);
    console.write("Unzul\x84ssiger", TextKind::report);
    console.write(" Gr\xc3\xbc\t\r\n", TextKind::item);
    console.flush();
  }
  ::SetStdHandle(STD_OUTPUT_HANDLE, output);
  ::CloseHandle(file);
  EXPECT_EQ(contentOf(L"console.txt"), "Unzul\x84ssiger Gr\xc3\xbc\t\r\n");
}

}  // namespace
}  // namespace grelmota
