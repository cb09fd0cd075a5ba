// The platform of a real run on POSIX.
#pragma once

#include "platform/platform.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/posix_keyboard.h"
#include "platform/posix/posix_processes.h"

namespace grelmota {

// Before anything else: a closed standard handle is reserved (on the null device where there
// is one), so that no file of the run lands on it; SIGPIPE is ignored, so that a console that
// has gone only loses text, and SIGXFSZ, so that a file-size limit is a full disk.
class StandardHandles {
 public:
  StandardHandles();
  StandardHandles(const StandardHandles&) = delete;
  StandardHandles& operator=(const StandardHandles&) = delete;
  ~StandardHandles();
  bool brokenPipeWasDefault() const { return brokenPipeWasDefault_; }
  bool fileSizeLimitWasDefault() const { return fileSizeLimitWasDefault_; }

 private:
  struct sigaction brokenPipeAtStart_ {};
  bool brokenPipeWasDefault_ = false;
  struct sigaction fileSizeLimitAtStart_ {};
  bool fileSizeLimitWasDefault_ = false;
};

class PosixPlatform final : public Platform {
 public:
  // `ownInterpreter`: the project's interpreter as code, run in the forked child of a command
  // whose environment names no interpreter (PosixProcesses).
  explicit PosixPlatform(BuiltInInterpreter ownInterpreter = nullptr);

  Files& files() override { return files_; }
  Console& console() override { return console_; }
  Keyboard& keyboard() override { return keyboard_; }
  Printer& printer() override { return printer_; }
  Processes& processes() override { return processes_; }
  FolderReservation& folderReservation() override { return folder_; }

 private:
  static sigset_t childDefaults(const StandardHandles& handles);

  StandardHandles handles_;
  PosixKeyboard keyboard_;
  PosixFiles files_;
  PosixConsole console_;
  PosixPrinter printer_;
  PosixProcesses processes_;
  PosixFolderReservation folder_;
};

}  // namespace grelmota
