// The POSIX half of the interpreter's files: descriptors, stat, listings, unlink.
#include "file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "command_line.h"
#include "temporary_slots.h"
#include "unique_fd.h"

namespace grelmota::command::os {
namespace {

int fdOf(Handle handle) {
  return static_cast<int>(handle);
}

FileIdentity identityOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Whether standard output, where the messages go (the program's console too, when the
// program runs the command), writes to the regular file `info`.
bool isConsoleFile(const struct stat& info) {
  struct stat written {};
  return ::fstat(STDOUT_FILENO, &written) == 0 && S_ISREG(written.st_mode) &&
         written.st_dev == info.st_dev && written.st_ino == info.st_ino;
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (valid()) static_cast<void>(::close(fdOf(handle_)));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() {
  if (valid()) static_cast<void>(::close(fdOf(handle_)));
}

// On Linux a close() interrupted by a signal has still closed the descriptor, so it is
// never retried.
bool File::close() noexcept {
  return ::close(fdOf(std::exchange(handle_, kNoHandle))) == 0;
}

std::string systemPath(std::string_view name) {
  return toPosixPath(name);
}

Handle standardOutput() {
  return STDOUT_FILENO;
}

bool writeAll(Handle out, std::string_view data) {
  return posix::writeAll(fdOf(out), data);
}

// O_NONBLOCK keeps a FIFO without a reader from hanging the open; it is cleared again
// for the writes.
File openMessageFile(const std::string& path, bool append) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (append ? O_APPEND : O_TRUNC);
  File file(posix::retryOnInterrupt([&] { return ::open(path.c_str(), flags, 0666); }));
  if (!file.valid()) return file;
  const int status = ::fcntl(fdOf(file.get()), F_GETFL);
  if (status == -1 || ::fcntl(fdOf(file.get()), F_SETFL, status & ~O_NONBLOCK) == -1) {
    return File();
  }
  return file;
}

bool entryExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The entries are read straight into a buffer on the stack: a listing is mostly of a small
// folder, in a process that has just started (the program's forked child), where a directory
// stream's 32 KiB of heap cost more than the reading. The COPY that follows learns which of
// its temporaries' names the folder held.
bool forEachEntry(const std::string& folder, const std::function<void(std::string_view)>& visit) {
  const posix::UniqueFd dir(posix::retryOnInterrupt([&] {
    return ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }));
  if (!dir.valid()) return false;
  alignas(dirent64) std::array<char, 8192> buffer;
  std::uint32_t slots = 0;
  for (;;) {
    const ssize_t got = posix::retryOnInterrupt(
        [&] { return ::getdents64(dir.get(), buffer.data(), buffer.size()); });
    if (got < 0) return false;
    if (got == 0) break;
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer.data() + at);
      const std::string_view name = entry->d_name;
      if (const int slot = posix::slotOf(name); slot != 0) slots |= std::uint32_t{1} << (slot - 1);
      visit(name);
      at += entry->d_reclen;
    }
  }
  struct stat listed {};
  if (::fstat(dir.get(), &listed) == 0) posix::noteSlotsSeen(listed, slots);
  return true;
}

Source openSource(const std::string& path) {
  Source source;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below anyway.
  source.file = File(posix::retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!source.file.valid()) {
    source.status = errno == ENOENT ? SourceStatus::Missing : SourceStatus::Unreadable;
    return source;
  }
  struct stat info {};
  if (::fstat(fdOf(source.file.get()), &info) != 0) {
    source.status = SourceStatus::Unreadable;
  } else if (S_ISDIR(info.st_mode)) {
    source.status = SourceStatus::Folder;
  } else if (!S_ISREG(info.st_mode)) {
    source.status = SourceStatus::Unreadable;
  } else if (isConsoleFile(info)) {
    source.status = SourceStatus::Console;
  } else {
    source.status = SourceStatus::Opened;
    source.identity = identityOf(info);
  }
  if (source.status != SourceStatus::Opened) source.file = File();
  return source;
}

Destination examineDestination(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  const EntryKind kind = S_ISDIR(info.st_mode)   ? EntryKind::Folder
                         : S_ISREG(info.st_mode) ? EntryKind::RegularFile
                                                 : EntryKind::Other;
  return {kind, identityOf(info)};
}

// The entry is removed first and only a failure is looked into, so that what the status says
// is what the removal met, whatever another process put under the name meanwhile. unlink()
// never removes a folder.
RemoveStatus removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return RemoveStatus::Removed;
  const int error = errno;
  if (error == ENOENT) return RemoveStatus::Missing;
  struct stat info {};
  if (error == EISDIR || (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    return RemoveStatus::Folder;
  }
  return RemoveStatus::Failed;
}

}  // namespace grelmota::command::os
