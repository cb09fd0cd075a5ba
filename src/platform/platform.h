// The operating-system services the program uses, behind narrow interfaces so that a test can
// replace the whole platform. One POSIX implementation lives in platform/posix/; an in-memory
// one for tests lives with the tests.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grelmota {

// Why a file operation was refused, in the terms the program's messages are chosen by.
enum class FileCondition : std::uint8_t {
  none,  // the operation succeeded
  fileNotFound,
  pathNotFound,
  accessDenied,
  sharingViolation,  // another process holds a lock on the file
  noFreeHandle,
  noDirectoryEntry,
  fewerBytesWritten,  // the disk took less than it was given
  writeProtected,
  notReady,
  mediumUnreadable,
  writeFault,
  driveAbsent,
  hardwareError,
  outOfMemory,
  interrupted,  // the user's break ended an operation that was waiting
};

template <typename T>
struct FileResult {
  T value{};
  FileCondition condition = FileCondition::none;
  [[nodiscard]] bool ok() const { return condition == FileCondition::none; }
};

enum class FileAccess : std::uint8_t { readWrite, writeOnly, readOnly };

// An open file. Destroying it closes it and writes pending output, ignoring any failure: that
// only happens while a run is already ending.
class File {
 public:
  virtual ~File() = default;
  // Length in bytes; the position of the file is not involved.
  virtual FileResult<std::uint64_t> length() = 0;
  // The byte at `offset` and as many following bytes as the layer has at hand (at least one),
  // or an empty span at the end of the file. A read failure is reported at the byte it hits.
  virtual FileResult<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset) = 0;
  // Appends bytes at the end of what this handle wrote. The layer may hold them back and write
  // them later; a failure is reported at the append or the close whose write met it. After a
  // failed write the file is already closed and holds exactly the bytes the system accepted.
  virtual FileCondition append(std::span<const std::uint8_t> bytes) = 0;
  // Writes pending output and closes; the handle is unusable afterwards.
  virtual FileCondition close() = 0;
  // Whether a write may wait for as long as the other end takes (a terminal, a pipe), not only
  // for the disk.
  virtual bool writesMayWait() { return false; }
};

class Files {
 public:
  virtual ~Files() = default;
  // Opens an existing file; fileNotFound when there is none. Refused with sharingViolation when
  // another process holds a lock that conflicts with the access.
  virtual FileResult<std::unique_ptr<File>> open(std::string_view name, FileAccess access) = 0;
  // Creates an empty file with ordinary attributes; an existing file keeps its content.
  virtual FileCondition createEmpty(std::string_view name) = 0;
  // Opens for writing only the file that the content of `source` goes to: created when missing,
  // giving others no wider permission than `source` gives them, and emptied when present.
  // Refused with sharingViolation, before anything is emptied, when another process holds a
  // lock on it or when it is `source` itself or the file of standard output or error.
  virtual FileResult<std::unique_ptr<File>> createForWriting(std::string_view name,
                                                             File& source) = 0;
  virtual FileCondition remove(std::string_view name) = 0;
  // Takes away a mark of the file itself that would keep the interpreter from deleting or
  // replacing it (Windows' read-only attribute), when the file is the entry of this name alone:
  // not a link, not a file that has other names. Nothing where only the folder decides that
  // (POSIX). Whether anything changed is not asked.
  virtual void makeReplaceable(std::string_view name) { static_cast<void>(name); }
};

// How the terminal shows the program's report texts, which hold code-page-437 umlauts.
enum class TextKind : std::uint8_t {
  item,    // a console item: written as it came
  report,  // a report text in code page 437: shown in the terminal's character set
};

class Console {
 public:
  virtual ~Console() = default;
  virtual bool outputIsConsole() = 0;
  virtual bool inputIsConsole() = 0;
  virtual int width() = 0;
  // The cursor's column (0 = first) as the terminal reports it, or -1 when it does not answer.
  virtual int cursorColumn() = 0;
  // Gathers bytes for standard output; they go out by the next flush at the latest. Never
  // fails the run. A break ends a write that waits for a console nobody reads, as it ends a
  // file operation that waits; what could not be written is dropped, and nothing the run
  // writes after it waits for the console any more.
  virtual void write(std::string_view bytes, TextKind kind) = 0;
  // A console line has ended: a terminal shows it now; a file or pipe may gather more.
  virtual void lineEnded() { flush(); }
  // Writes everything gathered: before anything the run waits for (a command, a key, the
  // folder, an output that may wait), at every end.
  virtual void flush() = 0;
  // Discards typed-ahead input.
  virtual void emptyKeyboardBuffer() = 0;
  // Waits for one key, read without echo; returns at once when there is no terminal.
  virtual void waitForKey() = 0;
  virtual void pauseBriefly() = 0;
};

// Writes the pieces of a report straight to standard output, shown as the console shows
// reports, without allocating: the last words of a run that has no memory left. The text that
// the console has gathered goes out first. Each system's console defines it.
void writeReportUnbuffered(std::span<const std::string_view> pieces);

enum class KeyRequest : std::uint8_t { breakRun, pause, echo };

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  // Non-zero while requests may be waiting; the run tests it at every look, so it must be a
  // plain memory read.
  virtual const volatile std::sig_atomic_t& requestFlag() = 0;
  // The requests made since the last call, in the order the keys were pressed.
  virtual std::vector<KeyRequest> takeRequests() = 0;
  // Hands the keys to the system while a command runs, and takes them back afterwards; keys
  // pressed in between do not count.
  virtual void suspendWatch() = 0;
  virtual void resumeWatch() = 0;
};

class Printer {
 public:
  virtual ~Printer() = default;
  // Echoes console bytes; dropped when the printer cannot be reached.
  virtual void write(std::string_view bytes) = 0;
};

enum class StartResult : std::uint8_t { ran, outOfMemory, failed };

struct InterpreterRun {
  StartResult start = StartResult::ran;
  // The interpreter's exit status, 0 when the command did what it says; an end by a signal
  // gives 128 and the signal's number, as a shell reports it. Only meaningful when it ran.
  int exitStatus = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The environment entries, in their order, as "NAME=value".
  virtual std::vector<std::string> environment() = 0;
  // The value of the first entry that begins with `prefix` ("NAME="), as environment()
  // lists them; a system may find it without copying every entry.
  virtual std::optional<std::string> environmentValue(std::string_view prefix) {
    for (const std::string& entry : environment()) {
      if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    return std::nullopt;
  }
  // The project's own interpreter, beside the program's executable.
  virtual std::string defaultInterpreter() = 0;
  // Starts `interpreter /C commandText` and waits until it has ended. An interpreter that is
  // the running program's own file, under whatever name, is not started (failed): it would
  // start runs without end.
  virtual InterpreterRun runInterpreter(const std::string& interpreter,
                                        const std::string& commandText) = 0;
  // Has the project's own interpreter carry out `commandText` and waits until it has ended:
  // the interpreter of a run whose environment names none. A system may run that
  // interpreter's code in a child process of the program's own instead of starting it anew;
  // the child and its outcome are those of a start.
  virtual InterpreterRun runDefaultInterpreter(const std::string& commandText) {
    return runInterpreter(defaultInterpreter(), commandText);
  }
  // `name` as it stands in a command text: one file name to the system's interpreter and to
  // grelmota-command alike, every byte of it taken literally. It only ever adds bytes to the
  // name or replaces bytes one for one.
  virtual std::string quoteFileName(const std::string& name) = 0;
};

enum class Reservation : std::uint8_t {
  reserved,
  busy,          // another run holds the folder
  unavailable,   // the folder cannot be reserved (not openable, no locks): the run goes on
  heldByOwnRun,  // the run whose interpreter started this one holds it: waiting would never end
};

// The current folder, reserved for one run at a time, so that runs in one folder never mix
// their files. The system drops a reservation when the process ends, however it ends; where
// the system lets a command's child hold it too (POSIX), a run killed while its interpreter
// still copies leaves the folder reserved until that copy has ended; where it does not
// (Windows), the interpreter is ended with the run.
class FolderReservation {
 public:
  virtual ~FolderReservation() = default;
  virtual Reservation reserve() = 0;
  // Waits a moment for the holder to finish; returns early when a key request arrives.
  virtual void awaitRelease() = 0;
  // Gives the reservation back; nothing happens when none is held.
  virtual void release() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Files& files() = 0;
  virtual Console& console() = 0;
  virtual Keyboard& keyboard() = 0;
  virtual Printer& printer() = 0;
  virtual Processes& processes() = 0;
  virtual FolderReservation& folderReservation() = 0;
};

}  // namespace grelmota
