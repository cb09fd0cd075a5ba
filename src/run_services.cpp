#include "run_services.h"

#include <algorithm>
#include <array>
#include <utility>

namespace grelmota {
namespace {

struct PlaceEntry {
  StopPlace place;
  std::string_view location;
};

// The stop locations, one for each place at which a run stops or fails.
constexpr std::array<PlaceEntry, 22> kStopLocations{{
    {StopPlace::usageStop, "1A3C:0041"},
    {StopPlace::missingInputStop, "1A3C:00D7"},
    {StopPlace::commandTooLong, "1A3C:0112"},
    {StopPlace::interpreterStart, "1A3C:0158"},
    {StopPlace::stagingWorkFileOpen, "1A3C:01A6"},
    {StopPlace::stagingWorkFileCreate, "1A3C:01C9"},
    {StopPlace::stagingWorkFileLength, "1A3C:01F4"},
    {StopPlace::stagingWorkFileClose, "1A3C:021B"},
    {StopPlace::stagingWorkFileDelete, "1A3C:0240"},
    {StopPlace::filterWorkFileOpen, "1A3C:02A5"},
    {StopPlace::filterWorkFileCreate, "1A3C:02C8"},
    {StopPlace::filterOutputOpen, "1A3C:02F0"},
    {StopPlace::filterWorkFileLength, "1A3C:0317"},
    {StopPlace::filterRead, "1A3C:0363"},
    {StopPlace::filterAppend, "1A3C:03B1"},
    {StopPlace::filterEndAppend, "1A3C:0402"},
    {StopPlace::filterWorkFileClose, "1A3C:0429"},
    {StopPlace::filterOutputClose, "1A3C:044E"},
    {StopPlace::companionOpen, "1A3C:04A2"},
    {StopPlace::companionCreate, "1A3C:04C5"},
    {StopPlace::companionClose, "1A3C:04EB"},
    {StopPlace::textMemory, "1A3C:0530"},
}};

constexpr bool placesInOrder() {
  for (std::size_t i = 0; i < kStopLocations.size(); ++i) {
    if (static_cast<std::size_t>(kStopLocations[i].place) != i) return false;
  }
  return true;
}
static_assert(placesInOrder(), "the table lists every place once, in the order of StopPlace");

// Texts in code page 437: 0x84 is a-umlaut, 0x81 u-umlaut.
constexpr std::string_view kReportTail =
    " in Zeile Keine Zeilennummer in Modul GRELMOTA an Adresse ";
constexpr std::string_view kStopText = "STOP";
constexpr std::string_view kBreakText = "*Unterbrochen*";
constexpr std::string_view kKeyPrompt =
    "Beliebige Taste zum Fortsetzen dr\x81"
    "cken";
constexpr std::string_view kNoMessage = "Fehler kann nicht ausgegeben werden";
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kInterpreterEntry = "COMSPEC=";

}  // namespace

std::string_view stopLocation(StopPlace place) {
  return kStopLocations.at(static_cast<std::size_t>(place)).location;
}

std::string_view failureMessage(Failure failure) {
  switch (failure) {
    case Failure::illegalFunctionCall:
      return "Unzul\x84ssiger Funktionsaufruf";
    case Failure::outOfMemory:
      return "Speicherkapazit\x84t reicht nicht aus";
    case Failure::outOfStringSpace:
      return "Platz f\x81r Zeichenkette nicht ausreichend";
    case Failure::deviceFault:
      return "Ger\x84tefehler";
    case Failure::fileNotFound:
      return "Datei nicht gefunden";
    case Failure::deviceIoError:
      return "Ger\x84te-E/A-Fehler";
    case Failure::diskFull:
      return "Diskette/Festplatte voll";
    case Failure::tooManyFiles:
      return "Zu viele Dateien";
    case Failure::deviceUnavailable:
      return "Ger\x84t nicht verf\x81gbar";
    case Failure::permissionDenied:
      return "Zugriff nicht gestattet";
    case Failure::diskNotReady:
      return "Diskette nicht bereit";
    case Failure::diskMediaError:
      return "Datentr\x84gerfehler";
    case Failure::pathFileAccessError:
      return "Pfad-/Datei-Zugriffsfehler";
    case Failure::pathNotFound:
      return "Pfad nicht gefunden";
  }
  return kNoMessage;
}

Failure failureForFile(FileCondition condition, StopPlace place) {
  const bool outputOpen = place == StopPlace::filterOutputOpen;
  switch (condition) {
    case FileCondition::fileNotFound:
      if (place == StopPlace::stagingWorkFileDelete) return Failure::fileNotFound;
      return outputOpen ? Failure::tooManyFiles : Failure::pathFileAccessError;
    case FileCondition::pathNotFound:
      return Failure::pathNotFound;
    case FileCondition::sharingViolation:
    case FileCondition::writeProtected:
      return Failure::permissionDenied;
    case FileCondition::noFreeHandle:
      return outputOpen ? Failure::tooManyFiles : Failure::pathFileAccessError;
    case FileCondition::noDirectoryEntry:
      return Failure::tooManyFiles;
    case FileCondition::fewerBytesWritten:
      return Failure::diskFull;
    case FileCondition::notReady:
      return Failure::diskNotReady;
    case FileCondition::mediumUnreadable:
      return Failure::diskMediaError;
    case FileCondition::writeFault:
      return Failure::deviceFault;
    case FileCondition::driveAbsent:
      return Failure::deviceUnavailable;
    case FileCondition::hardwareError:
      return Failure::deviceIoError;
    case FileCondition::outOfMemory:
      return Failure::outOfMemory;
    case FileCondition::none:
    case FileCondition::accessDenied:
    case FileCondition::interrupted:
      break;
  }
  return Failure::pathFileAccessError;
}

RunServices::RunServices(Platform& platform)
    : platform_(platform),
      console_(platform.console()),
      keyboard_(platform.keyboard()),
      keyboardFlag_(platform.keyboard().requestFlag()),
      outputIsConsole_(console_.outputIsConsole()),
      inputIsConsole_(console_.inputIsConsole()),
      width_(console_.width()),
      columnUnknown_(outputIsConsole_) {}

// On the console the column follows the cursor, which a command may have moved. It is asked
// for only when an item needs it, so that a run whose first item ends a line, and a command
// that cannot have written to the console, cost no question. A terminal that does not answer
// leaves the column as it was.
void RunServices::takeCursorColumn() {
  columnUnknown_ = false;
  const int column = console_.cursorColumn();
  if (column >= 0) column_ = column;
}

void RunServices::emit(std::string_view bytes, TextKind kind) {
  console_.write(bytes, kind);
  if (echoToPrinter_ && outputIsConsole_) platform_.printer().write(bytes);
}

// A line end also tells the console, so that a terminal shows each line as it ends.
void RunServices::endLine() {
  emit(kLineEnd, TextKind::report);
  column_ = 0;
  columnUnknown_ = false;
  console_.lineEnded();
}

void RunServices::printText(std::string_view text, bool lineEnd) {
  checkKeyboard();
  const auto length = static_cast<std::int64_t>(text.size());
  if (columnUnknown_ && length > 0) takeCursorColumn();
  if (column_ > 0 && length > width_ - column_) endLine();
  emit(text, TextKind::item);
  column_ += length;
  if (lineEnd) endLine();
}

void RunServices::printDots(std::uint64_t count) {
  static constexpr std::string_view kDots =
      "................................................................";
  if (columnUnknown_ && count > 0) takeCursorColumn();
  while (count > 0) {
    if (column_ > 0 && 1 > width_ - column_) endLine();
    // The dots that fit into the rest of this line; a dot always goes on an empty line.
    auto onLine = static_cast<std::uint64_t>(std::max<std::int64_t>(width_ - column_, 1));
    onLine = std::min(onLine, count);
    count -= onLine;
    column_ += static_cast<std::int64_t>(onLine);
    while (onLine > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(onLine, kDots.size()));
      emit(kDots.substr(0, piece), TextKind::item);
      onLine -= piece;
    }
  }
}

void RunServices::writeReport(std::string_view text) {
  emit(text, TextKind::report);
  column_ += static_cast<std::int64_t>(text.size());
}

// The interpreter that the environment names, if it names one.
std::optional<std::string> RunServices::namedInterpreter() {
  return platform_.processes().environmentValue(kInterpreterEntry);
}

int RunServices::runCommandLine(std::string_view commandText, std::size_t quotingBytes) {
  checkKeyboard();
  if (commandText.size() - quotingBytes > maxCommandText) {
    failRun(Failure::illegalFunctionCall, StopPlace::commandTooLong);
  }
  Processes& processes = platform_.processes();
  const std::optional<std::string> named = namedInterpreter();
  console_.flush();
  // A break that came while the console's text went out is taken before the command starts;
  // once the command runs, keys pressed before no longer count.
  checkKeyboard();
  keyboard_.suspendWatch();
  const InterpreterRun run = named ? processes.runInterpreter(*named, std::string(commandText))
                                   : processes.runDefaultInterpreter(std::string(commandText));
  keyboard_.resumeWatch();
  if (run.start == StartResult::outOfMemory) {
    failRun(Failure::outOfMemory, StopPlace::interpreterStart);
  }
  if (run.start == StartResult::failed) {
    failRun(Failure::illegalFunctionCall, StopPlace::interpreterStart);
  }
  // The own interpreter writes nothing to the console for a command whose output goes to NUL.
  const bool silent =
      commandText.ends_with(" >nul") && (!named || *named == processes.defaultInterpreter());
  if (outputIsConsole_ && !silent) columnUnknown_ = true;
  return run.exitStatus;
}

void RunServices::reserveCurrentFolder() {
  FolderReservation& folder = platform_.folderReservation();
  Reservation reservation = Reservation::busy;
  while ((reservation = folder.reserve()) == Reservation::busy) {
    checkKeyboard();
    // Whoever watches a run that waits, or finds it ended during the wait, sees what it has
    // printed so far.
    console_.flush();
    folder.awaitRelease();
    checkKeyboard();
  }
  // A run that its own run's interpreter started, through whatever programs: refused as the
  // program itself named as the interpreter is.
  if (reservation == Reservation::heldByOwnRun) {
    failRun(Failure::illegalFunctionCall, StopPlace::interpreterStart);
  }
}

void RunServices::stopRun(StopPlace place) {
  endLine();
  endLine();
  writeReport(kStopText);
  writeReport(kReportTail);
  writeReport(stopLocation(place));
  endLine();
  throw RunEnded{};
}

std::array<std::string_view, 5> failureReport(Failure failure, StopPlace place) {
  return {kLineEnd, failureMessage(failure), kReportTail, stopLocation(place), kLineEnd};
}

void RunServices::reportFailure(Failure failure, StopPlace place) {
  const auto report = failureReport(failure, place);
  endLine();
  for (std::size_t piece = 1; piece + 1 < report.size(); ++piece) writeReport(report[piece]);
  endLine();
}

void RunServices::failRun(Failure failure, StopPlace place) {
  reportFailure(failure, place);
  throw RunEnded{};
}

void RunServices::breakRun() {
  console_.emptyKeyboardBuffer();
  writeReport(kBreakText);
  console_.flush();
  throw RunEnded{};
}

// The break is taken as at a look; should the requests not end the run (a pause made before
// the break took it), the operation cannot go on all the same.
void RunServices::breakFileOperation() {
  takeKeyboardRequests();
  breakRun();
}

void RunServices::takeKeyboardRequests() {
  bool paused = false;
  for (const KeyRequest request : keyboard_.takeRequests()) {
    switch (request) {
      case KeyRequest::echo:
        echoToPrinter_ = !echoToPrinter_;
        break;
      case KeyRequest::pause:
        paused = true;
        break;
      case KeyRequest::breakRun:
        // A break pressed while paused only ends the pause.
        if (paused) {
          paused = false;
          break;
        }
        breakRun();
    }
  }
  if (paused) {
    console_.flush();
    console_.waitForKey();
    // Requests made while paused are taken at the next look.
  }
}

void RunServices::showKeyPromptIfConsole() {
  if (!outputIsConsole_ || !inputIsConsole_) return;
  emit(kLineEnd, TextKind::report);
  emit(kKeyPrompt, TextKind::report);
  console_.flush();
  console_.pauseBriefly();
  console_.emptyKeyboardBuffer();
  console_.waitForKey();
  endLine();
}

}  // namespace grelmota
