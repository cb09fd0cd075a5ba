// The whole-run tests' launcher: starts one program with an exact command line and an exact
// environment through CreateProcessW, waits for it and exits with its exit status.
//
// Started from Linux through wine, a program gets a command line that wine has rebuilt from
// argv and an environment whose COMSPEC is wine's own. The tests therefore describe the start in
// a file, which this launcher reads: UTF-8 records `KEY NUL VALUE NUL`, with the keys
//   application  the program's path (optional: else the system finds it from the command line)
//   command      the command line, byte for byte
//   environment  one NAME=VALUE entry; the entries given form the whole environment
//   keep         the name of an entry of the launcher's own environment to pass on (any case)
//   directory    the current folder of the program (optional)
//   end-when     a file pattern: as soon as a file matches it, the program is ended with
//                TerminateProcess, the end that runs none of its own code (optional)
//   output-pipe  a file: the program's standard output is a pipe of 4096 bytes that nobody
//                reads while the program runs; once it has ended, what the pipe holds goes
//                into that file (optional)
// The program inherits the launcher's console and standard handles (standard output but that
// pipe when one is asked for).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

struct Start {
  std::wstring application;
  std::wstring command;
  std::vector<std::wstring> environment;
  std::wstring directory;
  std::wstring endWhen;
  std::wstring outputPipe;
};

// As large as the pipes that the system's interpreter makes for "|".
constexpr DWORD kOutputPipeSize = 4096;

// The launcher's own entry NAME=VALUE for `name`, compared without regard to case.
bool ownEntry(const std::wstring& name, std::wstring& entry) {
  wchar_t* block = GetEnvironmentStringsW();
  bool found = false;
  for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
    const std::wstring candidate(p);
    if (candidate.size() > name.size() && candidate[name.size()] == L'=' &&
        CompareStringOrdinal(candidate.data(), static_cast<int>(name.size()), name.data(),
                             static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      entry = candidate;
      found = true;
      break;
    }
  }
  FreeEnvironmentStringsW(block);
  return found;
}

bool readStart(const char* path, Start& start) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> fields;
  std::size_t from = 0;
  for (std::size_t at; (at = bytes.find('\0', from)) != std::string::npos; from = at + 1) {
    fields.push_back(bytes.substr(from, at - from));
  }
  if (from != bytes.size() || fields.size() % 2 != 0) return false;
  bool haveCommand = false;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    const std::string& key = fields[i];
    const std::wstring value = wide(fields[i + 1]);
    if (key == "application") {
      start.application = value;
    } else if (key == "command") {
      start.command = value;
      haveCommand = true;
    } else if (key == "environment") {
      start.environment.push_back(value);
    } else if (key == "keep") {
      std::wstring entry;
      if (ownEntry(value, entry)) start.environment.push_back(entry);
    } else if (key == "directory") {
      start.directory = value;
    } else if (key == "end-when") {
      start.endWhen = value;
    } else if (key == "output-pipe") {
      start.outputPipe = value;
    } else {
      return false;
    }
  }
  return haveCommand;
}

// A Ctrl+C or Ctrl+Break meant for the program must not end the launcher before the program
// has ended: the handler takes it, and (unlike an ignored Ctrl+C) is not inherited.
BOOL WINAPI keepWaiting(DWORD) {
  return TRUE;
}

bool fileMatches(const std::wstring& pattern) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

// Waits for the program; ends it once a file matches `endWhen`, when one is given.
void waitFor(HANDLE process, const std::wstring& endWhen) {
  if (endWhen.empty()) {
    WaitForSingleObject(process, INFINITE);
    return;
  }
  while (WaitForSingleObject(process, 1) == WAIT_TIMEOUT) {
    if (fileMatches(endWhen)) {
      TerminateProcess(process, 99);
      WaitForSingleObject(process, INFINITE);
      return;
    }
  }
}

// The launcher's own standard handle `which`, as one that the program inherits.
HANDLE inheritable(DWORD which) {
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), GetCurrentProcess(), &copy, 0,
                       TRUE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Everything the pipe holds, written to the file `path`; no read waits.
bool keepPipeContent(HANDLE pipe, const std::wstring& path) {
  const HANDLE file =
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::vector<char> bytes(kOutputPipeSize);
  DWORD available = 0;
  bool kept = true;
  while (kept && PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD count = 0;
    DWORD written = 0;
    kept = ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr) &&
           WriteFile(file, bytes.data(), count, &written, nullptr) && written == count;
  }
  return CloseHandle(file) && kept;
}

}  // namespace

int main(int argc, char** argv) {
  Start start;
  if (argc != 2 || !readStart(argv[1], start)) {
    std::fputs("launcher: usage: launcher START-FILE\n", stderr);
    return 120;
  }
  std::wstring block;
  for (const std::wstring& entry : start.environment) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  block += L'\0';

  SetConsoleCtrlHandler(keepWaiting, TRUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE pipeReader = nullptr;
  if (!start.outputPipe.empty()) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    if (!CreatePipe(&pipeReader, &startup.hStdOutput, &inherited, kOutputPipeSize) ||
        !SetHandleInformation(pipeReader, HANDLE_FLAG_INHERIT, 0)) {
      std::fprintf(stderr, "launcher: CreatePipe failed: %lu\n", GetLastError());
      return 123;
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable(STD_INPUT_HANDLE);
    startup.hStdError = inheritable(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION process{};
  std::wstring command = start.command;
  command.push_back(L'\0');
  if (!CreateProcessW(start.application.empty() ? nullptr : start.application.c_str(),
                      command.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                      block.data(), start.directory.empty() ? nullptr : start.directory.c_str(),
                      &startup, &process)) {
    std::fprintf(stderr, "launcher: CreateProcessW failed: %lu\n", GetLastError());
    return 121;
  }
  CloseHandle(process.hThread);
  for (const HANDLE given : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (given != nullptr) CloseHandle(given);
  }
  waitFor(process.hProcess, start.endWhen);
  DWORD status = 122;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  if (pipeReader != nullptr && !keepPipeContent(pipeReader, start.outputPipe)) {
    std::fprintf(stderr, "launcher: the pipe's content could not be kept: %lu\n", GetLastError());
    return 124;
  }
  return static_cast<int>(status);
}
