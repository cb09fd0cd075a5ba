// The process on Windows: the command tail as the system keeps it, the environment, starting
// the command interpreter, and the printer echo.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace grelmota {

// The command tail of `commandLine`: what follows the program's name as the C runtime skips
// it (a quoted first word, or up to the first blank or tab), exactly as typed, ended by a
// carriage return.
std::string commandTailOf(std::wstring_view commandLine);

// An environment entry as the program reads it: Windows compares environment names without
// regard to case and spells the interpreter's entry "ComSpec", so that name is given as
// "COMSPEC" in whatever case the entry has.
std::string programEntry(std::wstring_view entry);

// Whether the command text ends by sending its output to the null device (" >nul", in any
// case): the interpreter then gets the null device as its standard output and standard error.
bool sendsOutputToNul(std::string_view commandText);

// The command line that starts `interpreter` with "/C " and the command text.
std::wstring interpreterCommandLine(std::string_view interpreter, std::string_view commandText);

class WindowsProcesses final : public Processes {
 public:
  std::vector<std::string> environment() override;
  std::string defaultInterpreter() override;
  InterpreterRun runInterpreter(const std::string& interpreter,
                                const std::string& commandText) override;
  // The form that cmd.exe and grelmota-command.exe both read as one name (windows_quoting.cpp).
  std::string quoteFileName(const std::string& name) override;
};

// Echo to the printer device PRN; dropped when it cannot be opened, and from the first write on
// that the printer does not take within a moment (an offline printer must not hold the run).
class WindowsPrinter final : public Printer {
 public:
  explicit WindowsPrinter(std::wstring device = L"PRN") : device_(std::move(device)) {}
  WindowsPrinter(const WindowsPrinter&) = delete;
  WindowsPrinter& operator=(const WindowsPrinter&) = delete;
  ~WindowsPrinter() override;
  void write(std::string_view bytes) override;

 private:
  void drop();

  std::wstring device_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE done_ = nullptr;
  bool tried_ = false;
};

}  // namespace grelmota
