// Runs the Windows layer's file operations on real files for tests/windows/real_files.py and
// prints the condition each one ends with, one line per step. Steps, in argv:
//   open NAME rw|w|r      create NAME      remove NAME      read NAME
//   replaceable NAME      takes the read-only mark away where the layer may; prints "done"
//   write NAME COUNT      creates NAME for writing and appends COUNT bytes in 512-byte appends
//   handles NAME          opens NAME again and again until an open is refused
//   hold NAME             another program's hold: the file opened without sharing; prints
//                         "held" and keeps it until standard input ends
//   reserve .             reserves the current folder without waiting: reserved, busy or
//                         unavailable
//   holdfolder .          another run's reservation of the current folder, held like a file
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/windows/windows_files.h"
#include "platform/windows/windows_folder.h"
#include "platform/windows/windows_text.h"

namespace {

using grelmota::FileCondition;

const char* conditionName(FileCondition condition) {
  switch (condition) {
    case FileCondition::none:
      return "none";
    case FileCondition::fileNotFound:
      return "fileNotFound";
    case FileCondition::pathNotFound:
      return "pathNotFound";
    case FileCondition::accessDenied:
      return "accessDenied";
    case FileCondition::sharingViolation:
      return "sharingViolation";
    case FileCondition::noFreeHandle:
      return "noFreeHandle";
    case FileCondition::noDirectoryEntry:
      return "noDirectoryEntry";
    case FileCondition::fewerBytesWritten:
      return "fewerBytesWritten";
    case FileCondition::writeProtected:
      return "writeProtected";
    case FileCondition::notReady:
      return "notReady";
    case FileCondition::mediumUnreadable:
      return "mediumUnreadable";
    case FileCondition::writeFault:
      return "writeFault";
    case FileCondition::driveAbsent:
      return "driveAbsent";
    case FileCondition::hardwareError:
      return "hardwareError";
    case FileCondition::outOfMemory:
      return "outOfMemory";
    case FileCondition::interrupted:
      return "interrupted";
  }
  return "?";
}

grelmota::FileAccess accessOf(const std::string& mode) {
  if (mode == "rw") return grelmota::FileAccess::readWrite;
  if (mode == "w") return grelmota::FileAccess::writeOnly;
  return grelmota::FileAccess::readOnly;
}

// The file the content comes from, when it is none on disk.
class NoSource final : public grelmota::File {
 public:
  grelmota::FileResult<std::uint64_t> length() override { return {}; }
  grelmota::FileResult<std::span<const std::uint8_t>> bytesAt(std::uint64_t) override { return {}; }
  FileCondition append(std::span<const std::uint8_t>) override { return FileCondition::none; }
  FileCondition close() override { return FileCondition::none; }
};

// Where a write of `count` bytes in 512-byte appends stopped: "none", or the step and its
// condition.
std::string writeFile(grelmota::Files& files, const std::string& name, std::size_t count) {
  NoSource source;
  auto out = files.createForWriting(name, source);
  if (!out.ok()) return std::string("create:") + conditionName(out.condition);
  const std::vector<std::uint8_t> block(512, 'x');
  for (std::size_t done = 0; done < count; done += block.size()) {
    const std::size_t size = std::min(block.size(), count - done);
    if (const FileCondition appended = out.value->append({block.data(), size});
        appended != FileCondition::none) {
      return std::string("append:") + conditionName(appended);
    }
  }
  const FileCondition closed = out.value->close();
  return closed == FileCondition::none ? "none" : std::string("close:") + conditionName(closed);
}

std::string readFile(grelmota::Files& files, const std::string& name) {
  auto in = files.open(name, grelmota::FileAccess::readOnly);
  if (!in.ok()) return std::string("open:") + conditionName(in.condition);
  std::uint64_t offset = 0;
  while (true) {
    const auto bytes = in.value->bytesAt(offset);
    if (!bytes.ok()) return std::string("read:") + conditionName(bytes.condition);
    if (bytes.value.empty()) return "none";
    offset += bytes.value.size();
  }
}

std::string openUntilRefused(grelmota::Files& files, const std::string& name) {
  std::vector<std::unique_ptr<grelmota::File>> held;
  for (int i = 0; i < 1000000; ++i) {
    auto file = files.open(name, grelmota::FileAccess::readOnly);
    if (!file.ok()) return conditionName(file.condition);
    held.push_back(std::move(file.value));
  }
  return "never refused";
}

void waitForEndOfInput() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

// Another program's hold on `name`, until standard input ends.
std::string hold(const std::string& name) {
  const std::wstring path = grelmota::toUtf16(name);
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "not held " + std::to_string(::GetLastError());
  std::cout << "held" << std::endl;
  waitForEndOfInput();
  ::CloseHandle(handle);
  return "released";
}

const char* reservationName(grelmota::Reservation reservation) {
  switch (reservation) {
    case grelmota::Reservation::reserved:
      return "reserved";
    case grelmota::Reservation::busy:
      return "busy";
    case grelmota::Reservation::unavailable:
      return "unavailable";
    case grelmota::Reservation::heldByOwnRun:
      return "held by the own run";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  grelmota::WindowsFiles files;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i + 1 < args.size();) {
    const std::string& step = args[i];
    const std::string& name = args[i + 1];
    std::string result;
    if (step == "open" && i + 2 < args.size()) {
      result = conditionName(files.open(name, accessOf(args[i + 2])).condition);
      i += 3;
    } else if (step == "write" && i + 2 < args.size()) {
      result = writeFile(files, name, std::strtoull(args[i + 2].c_str(), nullptr, 10));
      i += 3;
    } else if (step == "create") {
      result = conditionName(files.createEmpty(name));
      i += 2;
    } else if (step == "remove") {
      result = conditionName(files.remove(name));
      i += 2;
    } else if (step == "replaceable") {
      files.makeReplaceable(name);
      result = "done";
      i += 2;
    } else if (step == "read") {
      result = readFile(files, name);
      i += 2;
    } else if (step == "handles") {
      result = openUntilRefused(files, name);
      i += 2;
    } else if (step == "hold") {
      result = hold(name);
      i += 2;
    } else if (step == "reserve") {
      grelmota::WindowsFolderReservation folder;
      result = reservationName(folder.reserve());
      i += 2;
    } else if (step == "holdfolder") {
      grelmota::WindowsFolderReservation folder;
      if (folder.reserve() == grelmota::Reservation::reserved) {
        std::cout << "held" << std::endl;
        waitForEndOfInput();
        result = "released";
      } else {
        result = "not held";
      }
      i += 2;
    } else {
      std::cout << "unknown step " << step << std::endl;
      return 2;
    }
    std::cout << result << std::endl;
  }
  return 0;
}
