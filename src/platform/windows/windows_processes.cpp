#include "windows_processes.h"

#include <array>

#include "windows_handle.h"
#include "windows_text.h"

namespace grelmota {
namespace {

constexpr std::wstring_view kInterpreterName = L"COMSPEC";

bool sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const wchar_t x = a[i] >= L'a' && a[i] <= L'z' ? static_cast<wchar_t>(a[i] - 32) : a[i];
    const wchar_t y = b[i] >= L'a' && b[i] <= L'z' ? static_cast<wchar_t>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The full path of the program's own executable.
std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// Whether two names lead to the same file: the same volume and file index.
bool sameFile(const std::wstring& a, const std::wstring& b) {
  BY_HANDLE_FILE_INFORMATION info[2]{};
  const std::wstring* names[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    const HANDLE handle =
        ::CreateFileW(names[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    const BOOL got = ::GetFileInformationByHandle(handle, &info[i]);
    ::CloseHandle(handle);
    if (!got) return false;
  }
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
         info[0].nFileIndexLow == info[1].nFileIndexLow;
}

// The child gets the program's standard handles; a handle the program was given without the
// right to pass it on gets that right.
HANDLE inheritable(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

// The null device, open for the interpreter to inherit as a standard handle; nullptr when it
// cannot be opened.
HANDLE inheritableNullDevice() {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE device =
      ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, OPEN_EXISTING, 0, nullptr);
  return device == INVALID_HANDLE_VALUE ? nullptr : device;
}

// A job whose processes the system ends when its last handle closes; nullptr when none can be
// made.
HANDLE interpreterJob() {
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    ::CloseHandle(job);
    return nullptr;
  }
  return job;
}

}  // namespace

std::string commandTailOf(std::wstring_view commandLine) {
  std::size_t start = 0;
  if (!commandLine.empty() && commandLine[0] == L'"') {
    const std::size_t close = commandLine.find(L'"', 1);
    start = close == std::wstring_view::npos ? commandLine.size() : close + 1;
  } else {
    start = commandLine.find_first_of(L" \t");
    if (start == std::wstring_view::npos) start = commandLine.size();
  }
  return toUtf8(commandLine.substr(start)) + '\r';
}

std::string programEntry(std::wstring_view entry) {
  // Entries such as "=C:=C:\work", the current folder of a drive, begin with "=".
  const std::size_t equals = entry.find(L'=', 1);
  if (equals != std::wstring_view::npos &&
      sameIgnoringCase(entry.substr(0, equals), kInterpreterName)) {
    return "COMSPEC" + toUtf8(entry.substr(equals));
  }
  return toUtf8(entry);
}

bool sendsOutputToNul(std::string_view commandText) {
  constexpr std::string_view kToNul = " >nul";
  if (commandText.size() < kToNul.size()) return false;
  const std::string_view end = commandText.substr(commandText.size() - kToNul.size());
  for (std::size_t i = 0; i < end.size(); ++i) {
    const char c = end[i] >= 'A' && end[i] <= 'Z' ? static_cast<char>(end[i] + 32) : end[i];
    if (c != kToNul[i]) return false;
  }
  return true;
}

std::wstring interpreterCommandLine(std::string_view interpreter, std::string_view commandText) {
  return L"\"" + toUtf16(interpreter) + L"\" /C " + toUtf16(commandText);
}

std::vector<std::string> WindowsProcesses::environment() {
  std::vector<std::string> entries;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entries.push_back(programEntry(text));
    entry += text.size() + 1;
  }
  ::FreeEnvironmentStringsW(block);
  return entries;
}

std::string WindowsProcesses::defaultInterpreter() {
  const std::wstring own = ownPath();
  // Without its own location the program knows no interpreter; the start then fails.
  if (own.empty()) return {};
  const std::size_t folderEnd = own.find_last_of(L"\\/");
  return toUtf8(own.substr(0, folderEnd == std::wstring::npos ? 0 : folderEnd + 1)) +
         "grelmota-command.exe";
}

InterpreterRun WindowsProcesses::runInterpreter(const std::string& interpreter,
                                                const std::string& commandText) {
  const std::wstring path = toUtf16(interpreter);
  // The program as its own interpreter would start a run that waits for this one.
  if (sameFile(path, ownPath())) return {StartResult::failed};
  std::wstring commandLine = interpreterCommandLine(interpreter, commandText);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(STD_INPUT_HANDLE);
  // A command whose output goes to NUL is one the interpreter is to carry out without a word.
  // cmd.exe writes its messages ("Could Not Find ...", "Access denied.") to standard error,
  // which ">nul" does not take, and another interpreter may not know ">nul" at all: both its
  // standard output and its standard error are the null device then. Where that cannot be
  // opened, the interpreter gets the program's own handles.
  const HandleHolder nullDevice{sendsOutputToNul(commandText) ? inheritableNullDevice() : nullptr};
  if (nullDevice.handle != nullptr) {
    startup.hStdOutput = nullDevice.handle;
    startup.hStdError = nullDevice.handle;
  } else {
    startup.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
  }
  // The interpreter shares the program's console; a program without one gives it none, so
  // that no window opens for it.
  // The interpreter reports a failing disk in the system's own way: it does not get the
  // program's error mode.
  const DWORD flags =
      CREATE_DEFAULT_ERROR_MODE | (::GetConsoleCP() == 0 ? CREATE_NO_WINDOW : DWORD{0});
  // The interpreter works on the run's files, so it must not outlive the run: it is started
  // suspended inside a job that only this process holds a handle of (not inherited) and that
  // ends its processes when that handle closes, however the program ends. Ctrl+C still
  // reaches it: a job does not change the console or the process group. The job closes once
  // the interpreter has ended: what it left running (a child of cmd.exe) ends with it.
  const HandleHolder job{interpreterJob()};
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        flags | CREATE_SUSPENDED, nullptr, nullptr, &startup, &child)) {
    const DWORD error = ::GetLastError();
    return {error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY
                ? StartResult::outOfMemory
                : StartResult::failed};
  }
  // Where the job cannot be had or joined (a system before nested jobs, the program inside a
  // job that forbids it), the interpreter runs as it would without one: a run killed during a
  // command may then leave it working on.
  if (job.handle != nullptr) ::AssignProcessToJobObject(job.handle, child.hProcess);
  ::ResumeThread(child.hThread);
  ::CloseHandle(child.hThread);
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD exitCode = 0;
  // A status that cannot be read is taken as success, as when none was asked for.
  if (!::GetExitCodeProcess(child.hProcess, &exitCode)) exitCode = 0;
  ::CloseHandle(child.hProcess);
  return {StartResult::ran, static_cast<int>(exitCode)};
}

namespace {

// How long the printer may take for one piece of echo.
constexpr DWORD kPrinterWaitMs = 2000;

}  // namespace

WindowsPrinter::~WindowsPrinter() {
  drop();
}

void WindowsPrinter::drop() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  if (done_ != nullptr) ::CloseHandle(done_);
  handle_ = INVALID_HANDLE_VALUE;
  done_ = nullptr;
}

void WindowsPrinter::write(std::string_view bytes) {
  if (!tried_) {
    tried_ = true;
    handle_ = ::CreateFileW(device_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done_ == nullptr) drop();
  }
  if (handle_ == INVALID_HANDLE_VALUE) return;
  OVERLAPPED at{};
  at.hEvent = done_;
  DWORD count = 0;
  if (::WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &at)) return;
  if (::GetLastError() == ERROR_IO_PENDING &&
      ::WaitForSingleObject(done_, kPrinterWaitMs) == WAIT_OBJECT_0 &&
      ::GetOverlappedResult(handle_, &at, &count, FALSE)) {
    return;
  }
  // A printer that refuses or does not take the echo in time gets no more of it.
  ::CancelIoEx(handle_, &at);
  ::GetOverlappedResult(handle_, &at, &count, TRUE);
  drop();
}

}  // namespace grelmota
