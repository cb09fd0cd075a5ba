// COPY's writing half on POSIX: a new file beside the destination that gets its name only
// when it is complete, then replaces the destination in one rename.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "copy_bytes.h"
#include "ending_signals.h"
#include "file_system.h"
#include "unique_fd.h"

namespace grelmota::command {
namespace posix {
namespace {

constexpr std::size_t kKernelChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferSize = std::size_t{128} * 1024;

// The errors with which copy_file_range says it cannot serve this pair of files.
bool kernelCopyUnavailable(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
         error == EBADF;
}

bool copyByReading(int from, int to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(from, buffer.get(), kBufferSize); });
    if (n < 0) return false;
    if (n == 0) return true;
    if (!writeAll(to, {buffer.get(), static_cast<std::size_t>(n)})) return false;
  }
}

// Copies the bytes [at, end) of `from` to the same place of `to`, or up to the source's
// end if that comes first.
bool copyRange(int from, int to, off_t at, off_t end) {
  off_t in = at;
  off_t out = at;
  while (in < end) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - in, kKernelChunk));
    const ssize_t n = ::copy_file_range(from, &in, to, &out, wanted, 0);
    if (n > 0) continue;
    if (n == 0) break;  // the source ended early, or the kernel serves no more: read on
    if (errno == EINTR) continue;
    if (!kernelCopyUnavailable(errno)) return false;
    break;
  }
  if (in >= end) return true;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  while (in < end) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - in, kBufferSize));
    const ssize_t n = retryOnInterrupt([&] { return ::pread(from, buffer.get(), wanted, in); });
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = retryOnInterrupt([&] {
        return ::pwrite(to, buffer.get() + done, static_cast<std::size_t>(n - done), out);
      });
      if (w <= 0) return false;
      done += w;
      out += w;
    }
    in += n;
  }
  return true;
}

// Makes `to`, written up to `at`, `end` bytes long: a hole where the file system can make
// one, else zeros written out (a file system that cannot set a length).
bool extend(int to, off_t at, off_t end) {
  if (::ftruncate(to, end) == 0) return true;
  if (errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  const auto zeros = std::make_unique<char[]>(kBufferSize);
  while (at < end) {
    const auto wanted = static_cast<std::size_t>(std::min<off_t>(end - at, kBufferSize));
    const ssize_t n = retryOnInterrupt([&] { return ::pwrite(to, zeros.get(), wanted, at); });
    if (n <= 0) return false;
    at += n;
  }
  return true;
}

}  // namespace

// Only the ranges that the file system reports as data are copied and the length is set
// at the end, so holes stay holes. Whatever lies past the length (a file that grows, a
// file system that reports no size) is read on to its end.
bool copyKeepingHoles(int from, int to) {
  off_t at = 0;  // everything before it is copied, or a hole
  bool holesKnown = true;
  for (;;) {
    const off_t data = ::lseek(from, at, SEEK_DATA);
    if (data < 0) {
      holesKnown = errno == ENXIO;  // ENXIO: no data after `at`, the rest is a hole
      break;
    }
    at = data;
    const off_t hole = ::lseek(from, data, SEEK_HOLE);
    if (hole < 0) {
      holesKnown = false;
      break;
    }
    if (!copyRange(from, to, data, hole)) return false;
    at = hole;
  }
  off_t end = at;
  if (holesKnown) {
    struct stat now {};
    if (::fstat(from, &now) != 0) return false;
    end = std::max(at, now.st_size);
  }
  if (end > at && !extend(to, at, end)) return false;
  if (::lseek(from, end, SEEK_SET) < 0 || ::lseek(to, end, SEEK_SET) < 0) return false;
  return copyBytes(from, to);
}

bool copyBytes(int from, int to) {
  bool copiedAny = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, kKernelChunk, 0);
    if (n > 0) {
      copiedAny = true;
    } else if (n == 0) {
      // End of file, unless nothing came at all: some file systems report no size
      // to the kernel copy and only give their data to read().
      if (copiedAny) return true;
      break;
    } else if (errno != EINTR) {
      if (!kernelCopyUnavailable(errno)) return false;
      break;
    }
  }
  // Both offsets have moved past what the kernel copied, so reading resumes there.
  return copyByReading(from, to);
}

}  // namespace posix

namespace os {
namespace {

using posix::EndingSignalsHeld;
using posix::UniqueFd;

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The folder of `path`, ending in '/'.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

// What the finished copy is given: the permission bits (and owner) of the file it
// replaces, as writing into that file would have kept them, or for a new file the
// source's bits less the umask, as a new file of `cp` gets them.
struct Attributes {
  mode_t mode = 0;
  bool keepOwner = false;
  uid_t owner = 0;
  gid_t group = 0;
};

// A file that a user who owns neither the folder nor the copy left there (as anyone may in a
// shared folder) gives its owner and mode to nobody's copy: that user would read it.
Attributes attributesFor(const std::string& destination, const struct stat& source) {
  struct stat old {};
  struct stat folder {};
  if (::lstat(destination.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
      (old.st_uid == ::geteuid() ||
       (::stat(folderOf(destination).c_str(), &folder) == 0 && old.st_uid == folder.st_uid))) {
    return {static_cast<mode_t>(old.st_mode & 0777), true, old.st_uid, old.st_gid};
  }
  return {static_cast<mode_t>(source.st_mode & 0777 & ~currentUmask()), false, 0, 0};
}

// A file system that cannot keep modes or owners (FAT) refuses these calls; the copy is
// no worse for it. The file was made 0600, so a refusal never leaves it wider open.
void applyAttributes(int fd, const Attributes& wanted) {
  if (wanted.keepOwner) {
    struct stat now {};
    if (::fstat(fd, &now) == 0 && (now.st_uid != wanted.owner || now.st_gid != wanted.group)) {
      // Another owner needs privilege; the group alone may still be ours to give.
      if (::fchown(fd, wanted.owner, wanted.group) != 0) {
        static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), wanted.group));
      }
    }
  }
  static_cast<void>(::fchmod(fd, wanted.mode));
}

// A name for a temporary file in `folder` that no other file is likely to have.
std::string uniqueName(const std::string& folder) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto pid = static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] ^= static_cast<unsigned char>(pid >> i);
  }
  std::string name = folder + ".grelmota-copy-";
  for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// The file the copy is written to. Where the file system can, it has no name until it is
// complete (O_TMPFILE): no end of the process, SIGKILL included, leaves it behind.
// Elsewhere it is a named temporary file that the ending signals remove.
class NewFile {
 public:
  explicit NewFile(std::string folder) : folder_(std::move(folder)) {
    fd_ = UniqueFd(posix::retryOnInterrupt(
        [&] { return ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    // Linking it in later goes through its /proc entry; without one, it could not get a name.
    struct stat link {};
    if (fd_.valid() && ::lstat(procPath().c_str(), &link) == 0) return;
    fd_ = UniqueFd();
    EndingSignalsHeld held;
    std::string path = folder_ + ".grelmota-copy-XXXXXX";
    fd_ = UniqueFd(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd_.valid()) return;
    tempPath_ = std::move(path);
    posix::armRemovalOnSignal(tempPath_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // On a failed copy there is nobody left to tell if the removal fails too.
  ~NewFile() {
    if (tempPath_.empty()) return;
    EndingSignalsHeld held;
    static_cast<void>(::unlink(tempPath_.c_str()));
    posix::armRemovalOnSignal(nullptr);
  }

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }

  // Closes the complete file and puts it in place of `destination`.
  [[nodiscard]] WriteStatus commit(const std::string& destination) {
    if (!tempPath_.empty()) {
      if (!fd_.close()) return WriteStatus::CopyFailed;
      return renameInto(destination) ? WriteStatus::Written : WriteStatus::CannotReplace;
    }
    EndingSignalsHeld held;
    // A new destination takes the name at once; an existing one is replaced through a
    // unique name, which lives only while the signals are held.
    if (linkTo(destination)) {
      if (fd_.close()) return WriteStatus::Written;
      static_cast<void>(::unlink(destination.c_str()));
      return WriteStatus::CopyFailed;
    }
    if (errno != EEXIST) return WriteStatus::CannotReplace;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = uniqueName(folder_);
      if (linkTo(name)) {
        tempPath_ = std::move(name);
        posix::armRemovalOnSignal(tempPath_.c_str());
        if (!fd_.close()) return WriteStatus::CopyFailed;
        return renameInto(destination) ? WriteStatus::Written : WriteStatus::CannotReplace;
      }
      if (errno != EEXIST) break;
    }
    return WriteStatus::CannotReplace;
  }

 private:
  [[nodiscard]] std::string procPath() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
  }

  [[nodiscard]] bool linkTo(const std::string& name) const {
    return ::linkat(AT_FDCWD, procPath().c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  [[nodiscard]] bool renameInto(const std::string& destination) {
    EndingSignalsHeld held;
    if (::rename(tempPath_.c_str(), destination.c_str()) != 0) return false;
    tempPath_.clear();
    posix::armRemovalOnSignal(nullptr);
    return true;
  }

  std::string folder_;
  UniqueFd fd_;
  std::string tempPath_;  // the name of the file while it has one that is not its final one
};

}  // namespace

WriteStatus writeCopy(const Source& source, const std::string& destination) {
  const int in = static_cast<int>(source.file.get());
  struct stat from {};
  if (::fstat(in, &from) != 0) return WriteStatus::CopyFailed;
  const Attributes attributes = attributesFor(destination, from);
  NewFile copy(folderOf(destination));
  if (!copy.valid()) return WriteStatus::CannotCreate;
  if (!posix::copyKeepingHoles(in, copy.fd())) return WriteStatus::CopyFailed;
  applyAttributes(copy.fd(), attributes);
  return copy.commit(destination);
}

}  // namespace os
}  // namespace grelmota::command
