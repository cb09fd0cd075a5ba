// Starting the command interpreter on POSIX, the reservation of the current folder, and the
// printer echo.
#pragma once

#include <signal.h>

#include "platform/platform.h"

namespace grelmota {

class PosixProcesses final : public Processes {
 public:
  // `childDefaults`: the signals a child gets back in their default disposition, because the
  // program was started with them so.
  explicit PosixProcesses(const sigset_t& childDefaults) : childDefaults_(childDefaults) {
    sigprocmask(SIG_SETMASK, nullptr, &startMask_);
  }

  std::vector<std::string> environment() override;
  std::string defaultInterpreter() override;
  InterpreterRun runInterpreter(const std::string& interpreter,
                                const std::string& commandText) override;

 private:
  sigset_t childDefaults_;
  sigset_t startMask_;
};

// An exclusive flock on a descriptor of the current folder. The descriptor is closed on exec,
// so that no command's child holds the lock, and the system drops the lock with the process.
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
  int fd_ = -1;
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
