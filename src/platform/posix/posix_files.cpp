#include "posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>
#include <optional>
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

// Owns a descriptor for the length of one open.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool sameEntry(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// What an open under a name asks for and how it treats what it finds there.
struct OpenRequest {
  int flags = O_RDONLY;  // the access; with O_CREAT a missing file is made
  mode_t mode = 0;       // of a file made
  FileOperation operation = FileOperation::open;
  // Any entry of another holder is refused, not only a link: the output, which is written.
  bool anyEntryOfAnother = false;
  // Without it, a status that cannot be taken leaves a mode of 0 instead of failing the open.
  bool statusRequired = false;
};

struct Opened {
  int fd = -1;
  FileCondition condition = FileCondition::none;
};

// A name and the folder that holds it. In a folder that others may write, the entry can change
// between any two calls: each check is made on what was actually opened. A name in the current
// folder is looked up from the current folder itself, which no rename of its path can swap;
// the folder of a longer path is opened once, so that every call of the open meets the same
// folder.
class NamedEntry {
 public:
  NamedEntry(const std::string& path, const volatile std::sig_atomic_t& breakPending)
      : path_(path), breakPending_(breakPending) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
      name_ = path;
      if (::stat(".", &folderStatus_) != 0) folderError_ = errno;
      return;
    }
    name_ = path.substr(slash + 1);
    const std::string folder = path.substr(0, slash + 1);
    folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0 || ::fstat(folder_, &folderStatus_) != 0) folderError_ = errno;
  }
  NamedEntry(const NamedEntry&) = delete;
  NamedEntry& operator=(const NamedEntry&) = delete;
  ~NamedEntry() {
    if (folder_ != AT_FDCWD && folder_ >= 0) ::close(folder_);
  }

  Opened open(const OpenRequest& request, struct stat& status) {
    if (folderError_ != 0) {
      errno = folderError_;
      return failed(request.operation);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (const std::optional<Opened> opened = openOnce(request, status)) return *opened;
    }
    return {-1, FileCondition::sharingViolation};
  }

 private:
  // An entry that changes between the calls of one attempt is judged again from the start; one
  // that keeps changing is another holder's.
  static constexpr int kAttempts = 4;

  // What one attempt opened or met, or nothing when the entry changed under it.
  std::optional<Opened> openOnce(const OpenRequest& request, struct stat& status) {
    const int access = request.flags & ~O_CREAT;
    int fd = -1;
    if ((request.flags & O_CREAT) != 0) {
      // A file the run makes is made where the name is, never where a link leads.
      fd = openAt(name_, access | O_CREAT | O_EXCL | O_NOFOLLOW, request.mode);
      if (fd >= 0) return judged(fd, request, status);
      if (errno != EEXIST) return failed(request.operation);
    }
    fd = openAt(name_, access | O_NOFOLLOW, 0);
    if (fd >= 0) return judged(fd, request, status);
    const int error = errno;
    if (error == ELOOP) return throughLink(request, status);
    // What the exclusive create found there has gone again.
    if (error == ENOENT && (request.flags & O_CREAT) != 0) return std::nullopt;
    return failedAt(name_, error, AT_SYMLINK_NOFOLLOW, request.operation);
  }

  // Opens without waiting: a FIFO without its other end, a line without carrier or a file
  // under another process's lease would hold the open for ever.
  int openAt(const std::string& name, int flags, mode_t mode) {
    return untilDone(breakPending_, [&] {
      return ::openat(folder_, name.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    });
  }

  // Whether an entry of `owner` belongs to someone who is neither the run's user nor the
  // folder's owner. Whoever left it there could read every run's result in an output of
  // theirs, or aim a link of theirs at a file or a device of the run's user.
  bool ofAnother(uid_t owner) const {
    return owner != ::geteuid() && owner != folderStatus_.st_uid;
  }

  // The name is a link. Only a link of the run's user or of the folder's owner is followed,
  // and only to the file it held when it was judged: its target is opened, not the name
  // again, and the name must still be that link afterwards.
  std::optional<Opened> throughLink(const OpenRequest& request, struct stat& status) {
    const Descriptor link(::openat(folder_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) {
      if (errno == ENOENT) return std::nullopt;
      return failed(request.operation);
    }
    struct stat linkStatus {};
    if (::fstat(link.get(), &linkStatus) != 0) return failed(FileOperation::length);
    if (!S_ISLNK(linkStatus.st_mode)) return std::nullopt;
    if (ofAnother(linkStatus.st_uid)) return Opened{-1, FileCondition::sharingViolation};
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0) return failed(request.operation);
    if (static_cast<std::size_t>(length) >= target.size()) {
      errno = ENAMETOOLONG;
      return failed(request.operation);
    }
    target.resize(static_cast<std::size_t>(length));
    const int fd = openAt(target, request.flags, request.mode);
    if (fd < 0) return failedAt(target, errno, 0, request.operation);
    struct stat now {};
    if (::fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameEntry(now, linkStatus)) {
      ::close(fd);
      return std::nullopt;
    }
    // The link itself is what the owner check concerned; what it leads to is the choice of
    // the link's owner.
    OpenRequest followed = request;
    followed.anyEntryOfAnother = false;
    return judged(fd, followed, status);
  }

  // The descriptor is made blocking again, so that a device that is only slow is waited for
  // (a break ends that wait).
  Opened judged(int fd, const OpenRequest& request, struct stat& status) {
    if (::fstat(fd, &status) != 0) {
      if (request.statusRequired || request.anyEntryOfAnother) {
        const FileCondition condition = lastError(FileOperation::length);
        ::close(fd);
        return {-1, condition};
      }
      status.st_mode = 0;
    } else if (request.anyEntryOfAnother && ofAnother(status.st_uid)) {
      ::close(fd);
      return {-1, FileCondition::sharingViolation};
    }
    (void)::fcntl(fd, F_SETFL, 0);
    return {fd};
  }

  Opened failed(FileOperation operation) const { return {-1, lastError(operation, path_)}; }

  // A FIFO without a reader refuses to open for writing alone, a socket refuses every open.
  Opened failedAt(const std::string& name, int error, int statFlags,
                  FileOperation operation) const {
    struct stat met {};
    if (error == ENXIO && ::fstatat(folder_, name.c_str(), &met, statFlags) == 0 &&
        !isFileOfRun(met)) {
      return {-1, FileCondition::accessDenied};
    }
    errno = error;
    return failed(operation);
  }

  const std::string& path_;
  const volatile std::sig_atomic_t& breakPending_;
  int folder_ = AT_FDCWD;
  struct stat folderStatus_ {};
  int folderError_ = 0;
  std::string name_;
};

// Empties the output that `fd` holds. ext4 writes a file emptied to size zero out to disk at
// the next close of any open file of it (auto_da_alloc), and the next run's emptying then
// frees allocated blocks, which on a disk mounted with discard waits for the disk: together a
// fifth of a small page's whole run. A second open file of the emptied file, reached through
// /proc/self/fd, is therefore closed at once, while the file holds nothing to write out; the
// run's data then stays with the page cache as a new file's does. It is opened for reading,
// so that a watcher of closes after writing (inotify) sees only the run's own close. Without
// /proc, or for an output its owner may not read, the close at the end writes the data out.
int empty(int fd, const volatile std::sig_atomic_t& breakPending) {
  if (untilDone(breakPending, [&] { return ::ftruncate(fd, 0); }) != 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int spent = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (spent >= 0) ::close(spent);
  return 0;
}

Opened openNamed(const std::string& path, const OpenRequest& request,
                 const volatile std::sig_atomic_t& breakPending, struct stat& status) {
  NamedEntry entry(path, breakPending);
  return entry.open(request, status);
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
  OpenRequest request;
  request.flags = access == FileAccess::readWrite   ? O_RDWR
                  : access == FileAccess::writeOnly ? O_WRONLY
                                                    : O_RDONLY;
  struct stat status {};
  const Opened file = openNamed(path, request, breakPending_, status);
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
  OpenRequest request;
  request.flags = O_WRONLY | O_CREAT;
  request.mode = 0666;
  request.operation = FileOperation::create;
  struct stat status {};
  const Opened file = openNamed(path, request, breakPending_, status);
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
  OpenRequest request;
  request.flags = O_WRONLY | O_CREAT;
  // Others get no wider permission than on the source; the owner may always read what the
  // run made and replace it in the next run. The umask applies as well.
  request.mode = from != nullptr ? 0600 | (sourceStatus.st_mode & 0066) : 0666;
  request.operation = FileOperation::create;
  request.anyEntryOfAnother = true;
  request.statusRequired = true;
  struct stat status {};
  const Opened file = openNamed(path, request, breakPending_, status);
  if (file.fd < 0) return {nullptr, file.condition};
  // Emptied only after the checks, on the descriptor they judged, so that a file another
  // process holds stays untouched.
  FileCondition refused = FileCondition::none;
  if (lockedByAnother(file.fd, true) || sharedWithRun(file.fd, status, from, sourceStatus)) {
    refused = FileCondition::sharingViolation;
  } else if (!isFileOfRun(status)) {
    refused = FileCondition::accessDenied;
  } else if (S_ISREG(status.st_mode) && status.st_size != 0 && empty(file.fd, breakPending_) != 0) {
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
