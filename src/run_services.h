// The services every phase of a run shares: the console writer, command runs, and every way a
// run ends other than the normal end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace grelmota {

// The failures a run can meet; the number selects the message and is never printed.
enum class Failure : std::uint8_t {
  illegalFunctionCall = 5,
  outOfMemory = 7,
  outOfStringSpace = 14,
  deviceFault = 25,
  fileNotFound = 53,
  deviceIoError = 57,
  diskFull = 61,
  tooManyFiles = 67,
  deviceUnavailable = 68,
  permissionDenied = 70,
  diskNotReady = 71,
  diskMediaError = 72,
  pathFileAccessError = 75,
  pathNotFound = 76,
};

// Every place at which a run can stop or fail. Each has its own stop location, printed in the
// report so that a report names the place exactly.
enum class StopPlace : std::uint8_t {
  usageStop,
  missingInputStop,
  commandTooLong,
  interpreterStart,
  stagingWorkFileOpen,
  stagingWorkFileCreate,
  stagingWorkFileLength,
  stagingWorkFileClose,
  stagingWorkFileDelete,
  filterWorkFileOpen,
  filterWorkFileCreate,
  filterOutputOpen,
  filterWorkFileLength,
  filterRead,
  filterAppend,
  filterEndAppend,
  filterWorkFileClose,
  filterOutputClose,
  companionOpen,
  companionCreate,
  companionClose,
  textMemory,
};

// The stop location of a place: four hex digits, a colon, four hex digits.
std::string_view stopLocation(StopPlace place);
// The message of a failure, in code page 437.
std::string_view failureMessage(Failure failure);
// The failure that a refused file operation at `place` ends the run with.
Failure failureForFile(FileCondition condition, StopPlace place);

// The fatal report of `failure` at `place`, in code page 437, as pieces that need no memory:
// a line end, the message, the report tail, the stop location and a line end.
std::array<std::string_view, 5> failureReport(Failure failure, StopPlace place);

// Thrown once a run's ending has been reported; the driver catches it, so that every open file
// is closed by its owner on the way.
struct RunEnded {};

class RunServices {
 public:
  static constexpr std::size_t maxCommandText = 124;

  // Reads the console state once, for the whole run.
  explicit RunServices(Platform& platform);

  Files& files() { return platform_.files(); }
  Processes& processes() { return platform_.processes(); }

  // Prints one console item; an item that does not fit into the rest of a started line begins
  // a new one.
  void printText(std::string_view text, bool lineEnd);
  // Prints `count` dots as one batch, each placed by the fit rule exactly as a one-character
  // item "." without line end would be. Makes no look at the keyboard.
  void printDots(std::uint64_t count);

  // Has the interpreter carry out `commandText`, waits for it and returns its exit status (0:
  // the command did what it says). `quotingBytes` are the bytes that quoting a name added;
  // they do not count against the limit.
  int runCommandLine(std::string_view commandText, std::size_t quotingBytes = 0);

  // Reserves the current folder for this run, waiting while another run holds it; what the run
  // has printed goes out before it waits, and the wait keeps looking at the keyboard, so a
  // break ends it. Where the folder cannot be reserved, the run goes on without.
  void reserveCurrentFolder();
  void releaseCurrentFolder() { platform_.folderReservation().release(); }

  [[noreturn]] void stopRun(StopPlace place);
  [[noreturn]] void failRun(Failure failure, StopPlace place);
  // A file operation that the user's break ended ends the run as that break.
  [[noreturn]] void failFile(FileCondition condition, StopPlace place) {
    if (condition == FileCondition::interrupted) breakFileOperation();
    failRun(failureForFile(condition, place), place);
  }
  // Reports a failure without ending the run; for the driver, which is already unwinding.
  void reportFailure(Failure failure, StopPlace place);

  // A look at the keyboard: a plain flag test, so that it costs nothing per byte.
  void checkKeyboard() {
    if (keyboardFlag_ != 0) [[unlikely]] {
      takeKeyboardRequests();
    }
  }

  // Non-zero while a look would find a request to take; a loop that looks often may keep it.
  const volatile std::sig_atomic_t& keyboardRequestFlag() const { return keyboardFlag_; }

  // After a stop, a failure or a break: the key prompt, when both standard handles are the
  // console.
  void showKeyPromptIfConsole();
  // The console's pending output goes out: before anything that may wait, and at every end.
  void flushConsole() { console_.flush(); }

 private:
  void takeKeyboardRequests();
  void takeCursorColumn();
  [[noreturn]] void breakRun();
  [[noreturn]] void breakFileOperation();
  void writeReport(std::string_view text);
  void emit(std::string_view bytes, TextKind kind);
  void endLine();
  std::optional<std::string> namedInterpreter();

  Platform& platform_;
  Console& console_;
  Keyboard& keyboard_;
  const volatile std::sig_atomic_t& keyboardFlag_;
  bool outputIsConsole_;
  bool inputIsConsole_;
  std::int64_t width_;
  std::int64_t column_ = 0;
  // The console's cursor may stand elsewhere than `column_` says (at start, after a command).
  bool columnUnknown_;
  bool echoToPrinter_ = false;
};

}  // namespace grelmota
