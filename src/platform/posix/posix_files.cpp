#include "posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "platform/block_file.h"

namespace grelmota {
namespace {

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

// Makes a call again when a signal interrupted it, unless the user has asked for a break: the
// call then fails with EINTR, which ends the operation as interrupted.
template <typename Call>
auto untilDone(const volatile std::sig_atomic_t& breakPending, Call call) {
  while (true) {
    const auto result = call();
    if (result >= 0 || errno != EINTR || breakPending != 0) return result;
  }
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

class PosixFile final : public BlockFile {
 public:
  PosixFile(int fd, const volatile std::sig_atomic_t& breakPending)
      : fd_(fd), breakPending_(breakPending) {}
  ~PosixFile() override { (void)close(); }

  int descriptor() const { return fd_; }

  bool writesMayWait() override {
    struct stat status {};
    return ::fstat(fd_, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
  }

  FileResult<std::uint64_t> length() override {
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return {0, lastError(FileOperation::length)};
    return {static_cast<std::uint64_t>(status.st_size)};
  }

 private:
  FileResult<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
    const ssize_t count = untilDone(breakPending_, [&] {
      return ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
    });
    if (count < 0) return {0, lastError(FileOperation::read)};
    return {static_cast<std::size_t>(count)};
  }

  // A signal that comes while a device takes part of the bytes cuts the write short instead of
  // failing it: a break then ends it there.
  Written writeSome(std::span<const std::uint8_t> bytes) override {
    const ssize_t count =
        untilDone(breakPending_, [&] { return ::write(fd_, bytes.data(), bytes.size()); });
    if (count < 0) return {0, lastError(FileOperation::write)};
    if (count == 0) return {0, FileCondition::fewerBytesWritten};
    const auto taken = static_cast<std::size_t>(count);
    if (taken < bytes.size() && breakPending_ != 0) return {taken, FileCondition::interrupted};
    return {taken};
  }

  FileCondition release() override {
    if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
      return lastError(FileOperation::close);
    }
    return FileCondition::none;
  }

  int fd_;
  const volatile std::sig_atomic_t& breakPending_;
};

FileResult<std::unique_ptr<File>> opened(int fd, const volatile std::sig_atomic_t& breakPending) {
  auto* file = new (std::nothrow) PosixFile(fd, breakPending);
  if (file == nullptr) {
    ::close(fd);
    return {nullptr, FileCondition::outOfMemory};
  }
  return {std::unique_ptr<File>(file)};
}

// A file that a run can read or write: a folder, a FIFO or a socket is none, whatever access
// the system would grant on it.
bool isFileOfRun(const struct stat& status) {
  return !S_ISDIR(status.st_mode) && !S_ISFIFO(status.st_mode) && !S_ISSOCK(status.st_mode);
}

struct Opened {
  int fd = -1;
  FileCondition condition = FileCondition::none;
};

// Opens without waiting: a FIFO without its other end, a line without carrier or a file under
// another process's lease would hold the open for ever. The descriptor is then made blocking
// again, so that a device that is only slow is waited for (a break ends that wait). `status`
// is filled; when it cannot be taken, its mode is 0, or with `statusRequired` the open fails.
Opened openAtOnce(const std::string& path, int flags, mode_t mode, FileOperation operation,
                  const volatile std::sig_atomic_t& breakPending, struct stat& status,
                  bool statusRequired) {
  const int fd = untilDone(breakPending, [&] {
    return ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  });
  if (fd < 0) {
    const int error = errno;
    struct stat named {};
    // A FIFO without a reader refuses to open for writing alone, a socket refuses every open.
    if (error == ENXIO && ::stat(path.c_str(), &named) == 0 && !isFileOfRun(named)) {
      return {-1, FileCondition::accessDenied};
    }
    errno = error;
    return {-1, lastError(operation, path)};
  }
  if (::fstat(fd, &status) != 0) {
    if (statusRequired) {
      const FileCondition condition = lastError(FileOperation::length);
      ::close(fd);
      return {-1, condition};
    }
    status.st_mode = 0;
  }
  (void)::fcntl(fd, F_SETFL, 0);
  return {fd};
}

// A device that keeps nothing written to it: output and console may share it without loss.
bool keepsNothing(const struct stat& status) {
  if (!S_ISCHR(status.st_mode)) return false;
  for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
    struct stat known {};
    if (::stat(device, &known) == 0 && S_ISCHR(known.st_mode) && known.st_rdev == status.st_rdev) {
      return true;
    }
  }
  return false;
}

bool sameFile(int fd, const struct stat& status, int otherFd, const struct stat& other) {
  if (S_ISCHR(status.st_mode) && S_ISCHR(other.st_mode)) {
    if (status.st_rdev == other.st_rdev) return true;
    // Only the caller's controlling terminal tells its session, and a session has one: so
    // /dev/tty and the terminal it stands for are found to be one.
    const pid_t session = ::tcgetsid(fd);
    return session >= 0 && session == ::tcgetsid(otherFd);
  }
  return status.st_dev == other.st_dev && status.st_ino == other.st_ino;
}

// Whether the file open at `fd` is `source`, or the file that standard output or error, the
// console, writes to.
bool sharedWithRun(int fd, const struct stat& status, const PosixFile* source,
                   const struct stat& sourceStatus) {
  if (keepsNothing(status)) return false;
  if (source != nullptr && sameFile(fd, status, source->descriptor(), sourceStatus)) return true;
  for (const int console : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat consoleStatus {};
    if (::fstat(console, &consoleStatus) == 0 && sameFile(fd, status, console, consoleStatus)) {
      return true;
    }
  }
  return false;
}

// Whether the entry under `path` itself (a link, not what it leads to) belongs to a user who is
// neither the run's nor the folder's owner, counting only links unless `anyEntry`. Whoever
// left it there could read every run's result in an output of theirs, or aim a link of theirs
// at a file or a device of the run's user.
bool leftByAnother(const std::string& path, bool anyEntry) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return false;
  if (!anyEntry && !S_ISLNK(entry.st_mode)) return false;
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  struct stat owner {};
  if (::stat(folder.c_str(), &owner) != 0) return false;
  return entry.st_uid != ::geteuid() && entry.st_uid != owner.st_uid;
}

const volatile std::sig_atomic_t kNoBreak = 0;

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
    case EFBIG:  // a file-size limit: the disk is full for this file
      return writing ? FileCondition::fewerBytesWritten : FileCondition::accessDenied;
    case EAGAIN:  // an open that would wait for another process's lease to be given up
      return operation == FileOperation::open || operation == FileOperation::create
                 ? FileCondition::sharingViolation
                 : FileCondition::accessDenied;
    case EINTR:
      return FileCondition::interrupted;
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

PosixFiles::PosixFiles(const volatile std::sig_atomic_t& breakPending)
    : breakPending_(breakPending) {}

PosixFiles::PosixFiles() : PosixFiles(kNoBreak) {}

FileResult<std::unique_ptr<File>> PosixFiles::open(std::string_view name, FileAccess access) {
  const std::string path(name);
  if (leftByAnother(path, false)) return {nullptr, FileCondition::sharingViolation};
  const int mode = access == FileAccess::readWrite   ? O_RDWR
                   : access == FileAccess::writeOnly ? O_WRONLY
                                                     : O_RDONLY;
  struct stat status {};
  const Opened file = openAtOnce(path, mode, 0, FileOperation::open, breakPending_, status, false);
  if (file.fd < 0) return {nullptr, file.condition};
  if (status.st_mode != 0 && !isFileOfRun(status)) {
    ::close(file.fd);
    return {nullptr, FileCondition::accessDenied};
  }
  if (lockedByAnother(file.fd, access != FileAccess::readOnly)) {
    ::close(file.fd);
    return {nullptr, FileCondition::sharingViolation};
  }
  return opened(file.fd, breakPending_);
}

FileCondition PosixFiles::createEmpty(std::string_view name) {
  const std::string path(name);
  struct stat status {};
  const Opened file = openAtOnce(path, O_WRONLY | O_CREAT, 0666, FileOperation::create,
                                 breakPending_, status, false);
  if (file.fd < 0) return file.condition;
  if (::close(file.fd) != 0 && errno != EINTR) return lastError(FileOperation::close);
  return FileCondition::none;
}

FileResult<std::unique_ptr<File>> PosixFiles::createForWriting(std::string_view name,
                                                               File& source) {
  const std::string path(name);
  const auto* from = dynamic_cast<const PosixFile*>(&source);
  struct stat sourceStatus {};
  if (from != nullptr && ::fstat(from->descriptor(), &sourceStatus) != 0) from = nullptr;
  // Others get no wider permission than on the source; the owner may always read what the
  // run made and replace it in the next run. The umask applies as well.
  const mode_t mode = from != nullptr ? 0600 | (sourceStatus.st_mode & 0066) : 0666;
  // Looked at before the open, which would make the file a dangling link leads to.
  if (leftByAnother(path, true)) return {nullptr, FileCondition::sharingViolation};
  // Emptied only after the checks, so that a file another process holds stays untouched.
  struct stat status {};
  const Opened file = openAtOnce(path, O_WRONLY | O_CREAT, mode, FileOperation::create,
                                 breakPending_, status, true);
  if (file.fd < 0) return {nullptr, file.condition};
  FileCondition refused = FileCondition::none;
  if (lockedByAnother(file.fd, true) || sharedWithRun(file.fd, status, from, sourceStatus)) {
    refused = FileCondition::sharingViolation;
  } else if (!isFileOfRun(status)) {
    refused = FileCondition::accessDenied;
  } else if (S_ISREG(status.st_mode) && status.st_size != 0 &&
             untilDone(breakPending_, [&] { return ::ftruncate(file.fd, 0); }) != 0) {
    refused = lastError(FileOperation::write);
  }
  if (refused != FileCondition::none) {
    ::close(file.fd);
    return {nullptr, refused};
  }
  return opened(file.fd, breakPending_);
}

FileCondition PosixFiles::remove(std::string_view name) {
  const std::string path(name);
  if (untilDone(breakPending_, [&] { return ::unlink(path.c_str()); }) != 0) {
    return lastError(FileOperation::remove, path);
  }
  return FileCondition::none;
}

}  // namespace grelmota
