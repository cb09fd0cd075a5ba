// Starting the command interpreter on POSIX, and the printer echo.
#pragma once

#include <signal.h>

#include "platform/platform.h"

namespace grelmota {

class PosixProcesses final : public Processes {
 public:
  // `childDefaults`: the signals a child gets back in their default disposition, because the
  // program was started with them so.
  explicit PosixProcesses(const sigset_t& childDefaults) : childDefaults_(childDefaults) {}

  std::vector<std::string> environment() override;
  std::string defaultInterpreter() override;
  StartResult runInterpreter(const std::string& interpreter,
                             const std::string& commandText) override;

 private:
  sigset_t childDefaults_;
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
