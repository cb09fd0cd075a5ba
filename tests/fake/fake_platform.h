// An in-memory platform for in-process runs: files whose every operation can be made to fail,
// a screen of w columns that moves its cursor as a terminal does, a keyboard that raises a
// request at a chosen look, and an interpreter that a test plays itself.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace grelmota::test {

enum class FileOp { open, createEmpty, createForWriting, remove, length, read, append, close };

// Makes the nth call (from 1) of `op` on `name` (any name when empty) fail with `condition`;
// with `fromThenOn`, every later call too. A failing append first stores `acceptedBytes` of
// what it was given.
struct FileFault {
  FileOp op;
  std::string name;
  int nth = 1;
  FileCondition condition = FileCondition::accessDenied;
  bool fromThenOn = false;
  std::size_t acceptedBytes = 0;
};

struct FakeEntry {
  std::string content;
  bool readOnly = false;
  bool directory = false;
  bool writeLockedByAnother = false;
  bool readLockedByAnother = false;
  bool device = false;  // a write to it may wait for the other end
};

class FakeFiles final : public Files {
 public:
  std::map<std::string, FakeEntry> entries;
  std::vector<FileFault> faults;
  // How many bytes a positioned read serves at most.
  std::size_t readBlock = 4096;
  // Open handles, for checking that every end of a run closes them.
  int openHandles = 0;
  // Called before each append, with the file's name, to see the run's state at that moment.
  std::function<void(const std::string&)> onAppend;

  bool exists(const std::string& name) const { return entries.contains(name); }
  const std::string& content(const std::string& name) const { return entries.at(name).content; }

  FileResult<std::unique_ptr<File>> open(std::string_view name, FileAccess access) override;
  FileCondition createEmpty(std::string_view name) override;
  FileResult<std::unique_ptr<File>> createForWriting(std::string_view name, File& source) override;
  FileCondition remove(std::string_view name) override;

  // The fault this call of `op` on `name` meets, if any; counts the call.
  const FileFault* faultFor(FileOp op, const std::string& name);

 private:
  std::map<std::pair<FileOp, std::string>, int> callCounts_;
  std::map<FileOp, int> totalCalls_;
};

// A text screen of `width` columns: a character past the last column goes to the start of the
// next line, CR goes to the first column, LF to the next line.
class Screen {
 public:
  explicit Screen(int width) : width_(width), lines_(1) {}
  void put(char c);
  int column() const { return column_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  int width_;
  std::vector<std::string> lines_;
  std::size_t row_ = 0;
  int column_ = 0;
};

class FakeConsole final : public Console {
 public:
  bool outputConsole = false;
  bool inputConsole = false;
  int columns = 80;
  Screen screen{80};
  std::string written;          // every byte written, as it was written
  std::size_t flushedUpTo = 0;  // the bytes of `written` that a flush has given out
  int keyWaits = 0;
  int keyboardBufferEmptied = 0;
  std::string writtenAtFirstKeyWait;

  // A screen of `width` columns on which the run's output shows.
  void useScreen(int width, bool inputToo = true);

  bool outputIsConsole() override { return outputConsole; }
  bool inputIsConsole() override { return inputConsole; }
  int width() override { return columns; }
  int cursorColumn() override;
  // What the console gathers and has not yet given out: a screen gets each line as it ends.
  std::string_view gathered() const { return std::string_view(written).substr(flushedUpTo); }

  void write(std::string_view bytes, TextKind kind) override;
  void lineEnded() override {
    if (outputConsole) flush();
  }
  void flush() override { flushedUpTo = written.size(); }
  void emptyKeyboardBuffer() override { ++keyboardBufferEmptied; }
  void waitForKey() override;
  void pauseBriefly() override {}
};

class FakeKeyboard final : public Keyboard {
 public:
  volatile std::sig_atomic_t flag = 0;
  int looks = 0;  // looks counted while a request is scheduled
  int suspends = 0;
  int resumes = 0;

  // Raises `request` at the nth look from now.
  void raiseAtLook(int nth, KeyRequest request);

  const volatile std::sig_atomic_t& requestFlag() override { return flag; }
  std::vector<KeyRequest> takeRequests() override;
  void suspendWatch() override { ++suspends; }
  void resumeWatch() override { ++resumes; }

 private:
  std::vector<std::pair<int, KeyRequest>> scheduled_;
};

class FakePrinter final : public Printer {
 public:
  std::string printed;
  void write(std::string_view bytes) override { printed += bytes; }
};

struct InterpreterCall {
  std::string interpreter;
  std::string commandText;
};

class FakeProcesses final : public Processes {
 public:
  std::vector<std::string> entries;
  std::string ownInterpreter = "/opt/grelmota/bin/grelmota-command";
  std::vector<InterpreterCall> calls;
  // Plays the interpreter; by default it does nothing and has run with exit status 0.
  std::function<InterpreterRun(const InterpreterCall&)> interpreter;

  std::vector<std::string> environment() override { return entries; }
  std::string defaultInterpreter() override { return ownInterpreter; }
  InterpreterRun runInterpreter(const std::string& path, const std::string& commandText) override;
  // In double quotes, a quote doubled: the form that playInterpreter reads back.
  std::string quoteFileName(const std::string& name) override;
};

// A folder that another run holds for the first `busyTries` tries, that cannot be reserved at
// all, or that the run which started this one holds.
class FakeFolderReservation final : public FolderReservation {
 public:
  int busyTries = 0;
  bool unavailable = false;
  bool heldByOwnRun = false;
  bool held = false;
  int waits = 0;
  int releases = 0;  // releases of a reservation that was held
  // Called as the reservation is given back, and at each wait, to see the run's state then.
  std::function<void()> onRelease;
  std::function<void()> onWait;

  Reservation reserve() override;
  void awaitRelease() override {
    ++waits;
    if (onWait) onWait();
  }
  void release() override;
};

class FakePlatform final : public Platform {
 public:
  FakeFiles fakeFiles;
  FakeConsole fakeConsole;
  FakeKeyboard fakeKeyboard;
  FakePrinter fakePrinter;
  FakeProcesses fakeProcesses;
  FakeFolderReservation fakeFolder;

  Files& files() override { return fakeFiles; }
  Console& console() override { return fakeConsole; }
  Keyboard& keyboard() override { return fakeKeyboard; }
  Printer& printer() override { return fakePrinter; }
  Processes& processes() override { return fakeProcesses; }
  FolderReservation& folderReservation() override { return fakeFolder; }
};

}  // namespace grelmota::test
