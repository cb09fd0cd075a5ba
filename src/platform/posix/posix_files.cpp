#include "posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace grelmota {
namespace {

// Large enough that a read or a write costs little per byte; small enough that the whole
// program stays within a few MiB.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kWriteBlock = 256 * 1024;

// A missing name means a missing folder on its path, or, when that folder is the current one,
// a current folder that has been removed. A create that meets a missing name went through a
// link into a folder that does not exist.
FileCondition refineNotFound(const std::string& name, FileOperation operation) {
  const std::size_t slash = name.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    return folder == "." ? FileCondition::driveAbsent : FileCondition::pathNotFound;
  }
  if (status.st_nlink == 0) return FileCondition::driveAbsent;
  return operation == FileOperation::create ? FileCondition::pathNotFound
                                            : FileCondition::fileNotFound;
}

FileCondition lastError(FileOperation operation, const std::string& name = {}) {
  const int error = errno;
  const FileCondition condition = classifyErrno(error, operation);
  if (condition == FileCondition::fileNotFound && !name.empty()) {
    return refineNotFound(name, operation);
  }
  return condition;
}

// Linux refuses no open because another process has the file open, so an open asks whether
// another process holds a lock that the access conflicts with. The probe takes no lock.
bool lockedByAnother(int fd, bool forWriting) {
  struct flock probe {};
  probe.l_type = forWriting ? F_WRLCK : F_RDLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

// Blocks start on a page boundary: the kernel copies to and from aligned memory several times
// faster.
struct FreeBlock {
  void operator()(std::uint8_t* block) const { std::free(block); }
};
using Block = std::unique_ptr<std::uint8_t, FreeBlock>;

Block allocateBlock(std::size_t size) {
  return Block(static_cast<std::uint8_t*>(std::aligned_alloc(4096, size)));
}

class PosixFile final : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;
  ~PosixFile() override { (void)close(); }

  FileResult<std::uint64_t> length() override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return {0, lastError(FileOperation::length)};
    return {static_cast<std::uint64_t>(status.st_size)};
  }

  FileResult<std::span<const std::uint8_t>> bytesAt(std::uint64_t offset) override {
    if (offset >= blockOffset_ && offset < blockOffset_ + blockLength_) {
      return {served(offset)};
    }
    if (!readBlock_) {
      readBlock_ = allocateBlock(kReadBlock);
      if (!readBlock_) return {{}, FileCondition::outOfMemory};
    }
    ssize_t count = 0;
    do {
      count = ::pread(fd_, readBlock_.get(), kReadBlock, static_cast<off_t>(offset));
    } while (count < 0 && errno == EINTR);
    if (count < 0) return {{}, lastError(FileOperation::read)};
    blockOffset_ = offset;
    blockLength_ = static_cast<std::size_t>(count);
    return {served(offset)};
  }

  FileCondition append(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return FileCondition::accessDenied;
    if (!writeBuffer_) {
      writeBuffer_ = allocateBlock(kWriteBlock);
      if (!writeBuffer_) return FileCondition::outOfMemory;
    }
    // Whole blocks go out as they fill, so that every write but the last is a full block.
    while (!bytes.empty()) {
      if (pending_ == 0 && bytes.size() >= kWriteBlock) {
        const std::size_t whole = bytes.size() - bytes.size() % kWriteBlock;
        if (const FileCondition written = writeAll(bytes.data(), whole);
            written != FileCondition::none) {
          return written;
        }
        bytes = bytes.subspan(whole);
        continue;
      }
      const std::size_t taken = std::min(bytes.size(), kWriteBlock - pending_);
      std::memcpy(writeBuffer_.get() + pending_, bytes.data(), taken);
      pending_ += taken;
      bytes = bytes.subspan(taken);
      if (pending_ == kWriteBlock) {
        if (const FileCondition flushed = flush(); flushed != FileCondition::none) return flushed;
      }
    }
    return FileCondition::none;
  }

  FileCondition close() override {
    if (fd_ < 0) return FileCondition::none;
    if (const FileCondition flushed = flush(); flushed != FileCondition::none) return flushed;
    const int fd = std::exchange(fd_, -1);
    // The descriptor is released even when close reports an error; it is never retried.
    if (::close(fd) != 0 && errno != EINTR) return lastError(FileOperation::close);
    return FileCondition::none;
  }

 private:
  std::span<const std::uint8_t> served(std::uint64_t offset) const {
    const auto start = static_cast<std::size_t>(offset - blockOffset_);
    return {readBlock_.get() + start, blockLength_ - start};
  }

  FileCondition flush() {
    if (pending_ == 0) return FileCondition::none;
    const std::size_t size = std::exchange(pending_, 0);
    return writeAll(writeBuffer_.get(), size);
  }

  // Writes all of `data`, or closes the file at once so that it keeps exactly what the system
  // accepted.
  FileCondition writeAll(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t count = ::write(fd_, data, size);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        const FileCondition condition =
            count == 0 ? FileCondition::fewerBytesWritten : lastError(FileOperation::write);
        pending_ = 0;
        ::close(std::exchange(fd_, -1));
        return condition;
      }
      data += count;
      size -= static_cast<std::size_t>(count);
    }
    return FileCondition::none;
  }

  int fd_;
  Block readBlock_;
  std::uint64_t blockOffset_ = 0;
  std::size_t blockLength_ = 0;
  Block writeBuffer_;
  std::size_t pending_ = 0;
};

FileResult<std::unique_ptr<File>> opened(int fd) {
  auto* file = new (std::nothrow) PosixFile(fd);
  if (file == nullptr) {
    ::close(fd);
    return {nullptr, FileCondition::outOfMemory};
  }
  return {std::unique_ptr<File>(file)};
}

}  // namespace

FileCondition classifyErrno(int error, FileOperation operation) {
  const bool writing = operation == FileOperation::write || operation == FileOperation::close;
  switch (error) {
    case 0:
      return FileCondition::none;
    case ENOENT:
      return FileCondition::fileNotFound;
    case ENOTDIR:
      return FileCondition::pathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return FileCondition::accessDenied;
    case EROFS:
      return FileCondition::writeProtected;
    case ETXTBSY:
      return FileCondition::sharingViolation;
    case EMFILE:
    case ENFILE:
      return FileCondition::noFreeHandle;
    case ENOSPC:
    case EDQUOT:
      return writing ? FileCondition::fewerBytesWritten : FileCondition::noDirectoryEntry;
    case EIO:
      return writing ? FileCondition::writeFault : FileCondition::hardwareError;
    case ENXIO:
    case ENODEV:
      return FileCondition::driveAbsent;
    case ENOMEDIUM:
      return FileCondition::notReady;
    case EMEDIUMTYPE:
      return FileCondition::mediumUnreadable;
    case ENOMEM:
      return FileCondition::outOfMemory;
    default:
      return FileCondition::accessDenied;
  }
}

FileResult<std::unique_ptr<File>> PosixFiles::open(std::string_view name, FileAccess access) {
  const std::string path(name);
  const int mode = access == FileAccess::readWrite   ? O_RDWR
                   : access == FileAccess::writeOnly ? O_WRONLY
                                                     : O_RDONLY;
  const int fd = ::open(path.c_str(), mode | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {nullptr, lastError(FileOperation::open, path)};
  struct stat status {};
  // A folder is no file to open, whatever access the system would grant on it.
  if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    ::close(fd);
    return {nullptr, FileCondition::accessDenied};
  }
  if (lockedByAnother(fd, access != FileAccess::readOnly)) {
    ::close(fd);
    return {nullptr, FileCondition::sharingViolation};
  }
  return opened(fd);
}

FileCondition PosixFiles::createEmpty(std::string_view name) {
  const std::string path(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return lastError(FileOperation::create, path);
  if (::close(fd) != 0 && errno != EINTR) return lastError(FileOperation::close);
  return FileCondition::none;
}

FileResult<std::unique_ptr<File>> PosixFiles::createForWriting(std::string_view name) {
  const std::string path(name);
  // Emptied only after the lock probe, so that a file another process holds stays untouched.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return {nullptr, lastError(FileOperation::create, path)};
  if (lockedByAnother(fd, true)) {
    ::close(fd);
    return {nullptr, FileCondition::sharingViolation};
  }
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size != 0 &&
      ::ftruncate(fd, 0) != 0) {
    const FileCondition condition = lastError(FileOperation::write);
    ::close(fd);
    return {nullptr, condition};
  }
  return opened(fd);
}

FileCondition PosixFiles::remove(std::string_view name) {
  const std::string path(name);
  if (::unlink(path.c_str()) != 0) return lastError(FileOperation::remove, path);
  return FileCondition::none;
}

}  // namespace grelmota
