/*
 * Plays files, screen, keyboard, child interpreter and folder reservation in memory, with state
 * that a test sets beforehand and inspects afterwards. An open FakeFile holds no content of its
 * own: it works on the entry of its name in FakeFiles, which must outlive it. File operations ask
 * faultFor whether to fail, and that question also counts the call. The other fakes follow
 * counters and flags, so a run takes the same course each time.
 */
#include "fake_platform.h"

#include <algorithm>

namespace grelmota::test {
namespace {

class FakeFile final : public File {
 public:
  FakeFile(FakeFiles& files, std::string name, FileAccess access)
      : files_(files), name_(std::move(name)), access_(access) {
    ++files_.openHandles;
  }
  // A handle still open is closed here, which counts as a close call; a fault met this way goes
  // unreported.
  ~FakeFile() override { (void)close(); }

  FileResult<std::uint64_t> length() override {
    if (const FileFault* fault = files_.faultFor(FileOp::length, name_)) {
      return {0, fault->condition};
    }
    return {entry().content.size()};
  }

  FileResult<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset) override {
    if (const FileFault* fault = files_.faultFor(FileOp::read, name_)) {
      return {{}, fault->condition};
    }
    if (access_ == FileAccess::writeOnly) return {{}, FileCondition::accessDenied};
    const std::string& content = entry().content;
    // An empty span marks the end, and returning here keeps the subtraction below from wrapping.
    // With 10 bytes, a readBlock of 4 and offset 8, min(4, 2) serves 2 bytes.
    if (offset >= content.size()) return {{}};
    const std::size_t size = std::min(files_.readBlock, content.size() - offset);
    // The copy keeps the returned span valid when the entry changes, but only until the next read
    // on this handle.
    block_.assign(content.data() + offset, size);
    return {{reinterpret_cast<const std::uint8_t*>(block_.data()), size}};
  }

  FileCondition append(std::span<const std::uint8_t> bytes) override {
    // An append to a closed handle is neither counted nor shown to onAppend.
    if (!open_) return FileCondition::accessDenied;
    if (files_.onAppend) files_.onAppend(name_);
    const auto* data = reinterpret_cast<const char*>(bytes.data());
    if (const FileFault* fault = files_.faultFor(FileOp::append, name_)) {
      // With acceptedBytes 3, a failing append of 10 bytes stores the first 3; the limit to
      // bytes.size() allows a larger setting.
      entry().content.append(data, std::min(fault->acceptedBytes, bytes.size()));
      release();  // a failed write closes the file at once
      return fault->condition;
    }
    if (access_ == FileAccess::readOnly) return FileCondition::accessDenied;
    entry().content.append(data, bytes.size());
    return FileCondition::none;
  }

  bool writesMayWait() override { return entry().device; }

  FileCondition close() override {
    if (!open_) return FileCondition::none;
    // The handle is given up before the fault is looked up, so a failing close still closes and a
    // second close returns none.
    release();
    if (const FileFault* fault = files_.faultFor(FileOp::close, name_)) return fault->condition;
    return FileCondition::none;
  }

 private:
  // If the name was removed while the handle was open, this makes an empty entry for it again.
  FakeEntry& entry() { return files_.entries[name_]; }
  // Callers check open_ first; a second release would make openHandles too low.
  void release() {
    open_ = false;
    --files_.openHandles;
  }

  FakeFiles& files_;
  std::string name_;
  FileAccess access_;
  bool open_ = true;
  std::string block_;
};

}  // namespace

// Both counters advance even when no fault is set, so nth counts from the start of the run. For
// reads of b, a, a, a fault with name "a" and nth 2 strikes at the third read, one without a name
// at the second. The first match in list order wins, and the pointer holds only while `faults` is
// unchanged.
const FileFault* FakeFiles::faultFor(FileOp op, const std::string& name) {
  const int nameCall = ++callCounts_[{op, name}];
  const int anyCall = ++totalCalls_[op];
  for (const FileFault& fault : faults) {
    if (fault.op != op) continue;
    // A fault for another name gets 0, which no nth counted from 1 can equal.
    const int call = fault.name.empty() ? anyCall : (fault.name == name ? nameCall : 0);
    if (call == fault.nth || (fault.fromThenOn && call > fault.nth)) return &fault;
  }
  return nullptr;
}

FileResult<std::unique_ptr<File>> FakeFiles::open(std::string_view name, FileAccess access) {
  const std::string key(name);
  if (const FileFault* fault = faultFor(FileOp::open, key)) return {nullptr, fault->condition};
  const auto found = entries.find(key);
  if (found == entries.end()) return {nullptr, FileCondition::fileNotFound};
  const FakeEntry& entry = found->second;
  const bool writing = access != FileAccess::readOnly;
  if (entry.directory || (writing && entry.readOnly)) return {nullptr, FileCondition::accessDenied};
  // A write lock keeps out readers and writers, a read lock only writers.
  if (entry.writeLockedByAnother || (writing && entry.readLockedByAnother)) {
    return {nullptr, FileCondition::sharingViolation};
  }
  return {std::make_unique<FakeFile>(*this, key, access)};
}

FileCondition FakeFiles::createEmpty(std::string_view name) {
  const std::string key(name);
  if (const FileFault* fault = faultFor(FileOp::createEmpty, key)) return fault->condition;
  // An existing entry keeps its content and flags.
  entries.try_emplace(key);
  return FileCondition::none;
}

FileResult<std::unique_ptr<File>> FakeFiles::createForWriting(std::string_view name,
                                                              File& /*source*/) {
  const std::string key(name);
  if (const FileFault* fault = faultFor(FileOp::createForWriting, key)) {
    return {nullptr, fault->condition};
  }
  const auto found = entries.find(key);
  if (found != entries.end()) {
    if (found->second.directory || found->second.readOnly) {
      return {nullptr, FileCondition::accessDenied};
    }
    if (found->second.writeLockedByAnother || found->second.readLockedByAnother) {
      return {nullptr, FileCondition::sharingViolation};
    }
  }
  // Clearing comes after the checks, so a refused call leaves the old content. The flags of an
  // existing entry stay.
  entries[key].content.clear();
  return {std::make_unique<FakeFile>(*this, key, FileAccess::writeOnly)};
}

FileCondition FakeFiles::remove(std::string_view name) {
  const std::string key(name);
  if (const FileFault* fault = faultFor(FileOp::remove, key)) return fault->condition;
  const auto found = entries.find(key);
  if (found == entries.end()) return FileCondition::fileNotFound;
  if (found->second.directory) return FileCondition::accessDenied;
  entries.erase(found);
  return FileCondition::none;
}

void Screen::put(char c) {
  if (c == '\r') {
    column_ = 0;
    return;
  }
  // The wrap waits for the next character: 80 characters on 80 columns leave column_ at 80 in the
  // same row, and only the 81st moves down. CR LF after a full line therefore gives no extra blank
  // line.
  if (c == '\n' || column_ == width_) {
    ++row_;
    if (row_ == lines_.size()) lines_.emplace_back();
    if (c == '\n') return;
    column_ = 0;
  }
  std::string& line = lines_[row_];
  // LF alone keeps the column, so the gap is filled with spaces: "ab\nc" shows "c" under column 2.
  if (line.size() <= static_cast<std::size_t>(column_))
    line.resize(static_cast<std::size_t>(column_) + 1, ' ');
  line[static_cast<std::size_t>(column_)] = c;
  ++column_;
}

void FakeConsole::useScreen(int width, bool inputToo) {
  outputConsole = true;
  inputConsole = inputToo;
  columns = width;
  screen = Screen(width);
}

int FakeConsole::cursorColumn() {
  if (!outputConsole || !inputConsole) return -1;
  // After a full line column_ equals the width, but the cursor is reported in the last column, 79
  // of 80.
  return std::min(screen.column(), columns - 1);
}

void FakeConsole::write(std::string_view bytes, TextKind) {
  written += bytes;
  if (outputConsole) {
    for (const char c : bytes) screen.put(c);
  }
}

void FakeConsole::waitForKey() {
  if (keyWaits++ == 0) writtenAtFirstKeyWait = written;
}

void FakeKeyboard::raiseAtLook(int nth, KeyRequest request) {
  // The look is stored as an absolute count: at looks 5, nth 2 falls due at 7.
  scheduled_.emplace_back(looks + nth, request);
  flag = 1;
}

std::vector<KeyRequest> FakeKeyboard::takeRequests() {
  ++looks;
  std::vector<KeyRequest> due;
  std::erase_if(scheduled_, [&](const std::pair<int, KeyRequest>& item) {
    if (item.first > looks) return false;
    due.push_back(item.second);
    return true;
  });
  // The flag stays up while a request is pending, so that code watching it keeps looking and the
  // count reaches the scheduled look.
  flag = scheduled_.empty() ? 0 : 1;
  return due;
}

InterpreterRun FakeProcesses::runInterpreter(const std::string& path,
                                             const std::string& commandText) {
  calls.push_back({path, commandText});
  // The callback receives a reference into `calls`, valid only until another call is recorded.
  return interpreter ? interpreter(calls.back()) : InterpreterRun{};
}

std::string FakeProcesses::quoteFileName(const std::string& name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    // The name a"b becomes "a""b".
    if (c == '"') quoted += c;
  }
  return quoted + '"';
}

Reservation FakeFolderReservation::reserve() {
  if (unavailable) return Reservation::unavailable;
  if (heldByOwnRun) return Reservation::heldByOwnRun;
  // With busyTries 2, two calls return busy and the third reserves.
  if (busyTries > 0) {
    --busyTries;
    return Reservation::busy;
  }
  held = true;
  return Reservation::reserved;
}

void FakeFolderReservation::release() {
  if (!held) return;
  // The callback runs while `held` is still true and before the release is counted.
  if (onRelease) onRelease();
  held = false;
  ++releases;
}

}  // namespace grelmota::test
