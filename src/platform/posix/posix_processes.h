// Starting the command interpreter on POSIX, the reservation of the current folder, and the
// printer echo.
#pragma once

#include <signal.h>

#include "platform/platform.h"
#include "platform/posix/posix_own_program.h"

namespace grelmota {

// The project's own interpreter as code of the program's: called in a child process with the
// arguments a started interpreter gets (its path, "/C" and the command text), it returns the
// interpreter's exit status. The program's entry hands it in, so that this layer never needs
// the interpreter's code.
using BuiltInInterpreter = int (*)(int argc, char** argv) noexcept;

class PosixProcesses : public Processes {
 public:
  // `childDefaults`: the signals a child gets back in their default disposition, because the
  // program was started with them so. `builtIn`: the project's own interpreter, run in the
  // forked child instead of starting grelmota-command anew; without it the default
  // interpreter is started like any other.
  explicit PosixProcesses(const sigset_t& childDefaults, BuiltInInterpreter builtIn = nullptr)
      : childDefaults_(childDefaults), builtIn_(builtIn), own_(OwnProgram::atStart()) {
    sigprocmask(SIG_SETMASK, nullptr, &startMask_);
  }

  std::vector<std::string> environment() override;
  std::optional<std::string> environmentValue(std::string_view prefix) override;
  std::string defaultInterpreter() override;
  InterpreterRun runInterpreter(const std::string& interpreter,
                                const std::string& commandText) override;
  InterpreterRun runDefaultInterpreter(const std::string& commandText) override;
  std::string quoteFileName(const std::string& name) override;

 private:
  // Runs `interpreter /C commandText` in a forked child, by starting the file or, with
  // `builtIn`, by calling that code, and waits for the child's end.
  InterpreterRun runChild(const std::string& interpreter, const std::string& commandText,
                          BuiltInInterpreter builtIn);

  sigset_t childDefaults_;
  sigset_t startMask_;
  BuiltInInterpreter builtIn_;
  OwnProgram own_;
};

// An exclusive flock on a descriptor of the current folder. A command's child inherits the
// descriptor, started or forked, so that the lock lasts until the program and the interpreter
// have both ended, and a run that the interpreter starts in turn, through whatever programs in
// between, finds it among its own descriptors: the folder is then held by its own run, which
// waits for it.
class PosixFolderReservation final : public FolderReservation {
 public:
  PosixFolderReservation() = default;
  PosixFolderReservation(const PosixFolderReservation&) = delete;
  PosixFolderReservation& operator=(const PosixFolderReservation&) = delete;
  ~PosixFolderReservation() override { release(); }

  Reservation reserve() override;
  void awaitRelease() override;
  void release() override;

 private:
  enum class Inherited : std::uint8_t { unknown, notHeld, held };

  int fd_ = -1;
  // Whether a reservation inherited from a run further up holds this folder; looked for once.
  Inherited inherited_ = Inherited::unknown;
};

// Echo to the first printer, /dev/lp0; dropped when it cannot be opened.
class PosixPrinter final : public Printer {
 public:
  PosixPrinter() = default;
  PosixPrinter(const PosixPrinter&) = delete;
  PosixPrinter& operator=(const PosixPrinter&) = delete;
  ~PosixPrinter() override;
  void write(std::string_view bytes) override;

 private:
  int fd_ = -1;
  bool tried_ = false;
};

}  // namespace grelmota
