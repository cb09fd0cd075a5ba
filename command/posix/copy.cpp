// COPY's writing half on POSIX: a new file beside the destination that gets its name only
// when it is complete, then replaces the destination in one rename.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "copy_bytes.h"
#include "ending_signals.h"
#include "file_system.h"
#include "temporary_slots.h"
#include "unique_fd.h"

namespace grelmota::command {
namespace posix {
namespace {

constexpr std::size_t kKernelChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferSize = std::size_t{128} * 1024;

// The errors with which copy_file_range says it cannot serve this pair of files (EBADF: an
// O_APPEND destination), or with which the system refuses it.
bool kernelCopyUnavailable(int error) {
  return isRefusal(error) || error == EBADF;
}

// The first read is small and on the stack: after a kernel copy it usually finds the end at
// once, and the large buffer is only made for bytes that came.
bool copyByReading(int from, int to) {
  std::array<char, 4096> first;
  const ssize_t got = retryOnInterrupt([&] { return ::read(from, first.data(), first.size()); });
  if (got < 0) return false;
  if (got == 0) return true;
  if (!writeAll(to, {first.data(), static_cast<std::size_t>(got)})) return false;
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

// Whether `from` has no byte at `at`: a read of one byte there finds its end.
bool endsAt(int from, off_t at) {
  char probe;
  return retryOnInterrupt([&] { return ::pread(from, &probe, 1, at); }) == 0;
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
    // Most files are one range of data from the start: when the file ends where it ends,
    // the copy is complete, and the questions below need not be asked.
    if (data == 0 && endsAt(from, at)) return true;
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

int slotOf(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix)) return 0;
  name.remove_prefix(kTemporaryPrefix.size());
  // "1" to "16", without leading zeros.
  if (name.empty() || name.size() > 2 || name[0] < '1' || name[0] > '9') return 0;
  int slot = 0;
  for (const char digit : name) {
    if (digit < '0' || digit > '9') return 0;
    slot = slot * 10 + (digit - '0');
  }
  return slot <= kTemporarySlots ? slot : 0;
}

namespace {

// What the last complete listing saw; taken by the COPY that follows it. Kept with the
// thread's own variables, on a page that the forked child has written already.
struct SlotsSeen {
  bool kept = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint32_t slots = 0;
};
thread_local SlotsSeen lastListing;

}  // namespace

void noteSlotsSeen(const struct stat& folder, std::uint32_t slots) {
  lastListing = {true, folder.st_dev, folder.st_ino, slots};
}

std::optional<std::uint32_t> takeSlotsSeen(const struct stat& folder) {
  const SlotsSeen seen = std::exchange(lastListing, {});
  if (!seen.kept || seen.device != folder.st_dev || seen.inode != folder.st_ino) {
    return std::nullopt;
  }
  return seen.slots;
}

}  // namespace posix

namespace os {
namespace {

using posix::EndingSignalsHeld;
using posix::retryOnInterrupt;
using posix::UniqueFd;

// The folder of `path`, ending in '/'.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What the finished copy is given. A new file is created with the source's permission bits,
// which the system then narrows as it does for `cp`: by the umask, or by the folder's default
// ACL. A file that the copy replaces gives it its permission bits (and owner), as writing into
// that file would have kept them; that copy is made 0600 until it has them.
struct Attributes {
  mode_t creationMode = 0600;
  bool keepOld = false;
  mode_t mode = 0;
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
    return {0600, true, static_cast<mode_t>(old.st_mode & 0777), old.st_uid, old.st_gid};
  }
  return {static_cast<mode_t>(source.st_mode & 0777), false, 0, 0, 0};
}

// Gives a copy that replaces a file that file's bits and owner. A file system that cannot keep
// modes or owners (FAT), or a system that refuses the calls, leaves the copy as it was made,
// never wider open.
void applyAttributes(int fd, const Attributes& wanted) {
  if (!wanted.keepOld) return;
  struct stat now {};
  if (::fstat(fd, &now) != 0) return;
  if (now.st_uid != wanted.owner || now.st_gid != wanted.group) {
    // Another owner needs privilege; the group alone may still be ours to give.
    if (::fchown(fd, wanted.owner, wanted.group) != 0) {
      static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), wanted.group));
    }
  }
  static_cast<void>(::fchmod(fd, wanted.mode));
}

// The process that writes a temporary holds an flock on it while it lives, so one that can be
// locked was left by a process that ended without removing it (SIGKILL, the system's end) and
// may go.
using posix::kTemporarySlots;

std::string slotName(int slot) {
  return std::string(posix::kTemporaryPrefix) + std::to_string(slot);
}

// A random name for when every slot is taken.
std::string randomName() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto pid = static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] ^= static_cast<unsigned char>(pid >> i);
  }
  std::string name(posix::kTemporaryPrefix);
  for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
  return name;
}

// The name of the n-th attempt at a temporary: the slots, then random names.
std::string temporaryName(int attempt) {
  return attempt < kTemporarySlots ? slotName(attempt + 1) : randomName();
}
constexpr int kTemporaryAttempts = kTemporarySlots + 100;

enum class Lock { held, heldByAnother, unavailable };

Lock lockTemporary(int fd) {
  if (retryOnInterrupt([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0) return Lock::held;
  return errno == EWOULDBLOCK ? Lock::heldByAnother : Lock::unavailable;
}

// Removes the temporaries in `folder` that an ended process left: entries of exactly a slot's
// name that are regular files of this user and that nobody holds locked. Another user's file,
// a link or anything else under such a name is never opened; a name is removed only while it
// is still the file that was judged. Where the system has no locks nothing is removed, since
// a live copy could not be told from a left one. The file being copied stays, whatever its name.
// Where this command has just listed the folder, only the slots the listing saw are looked at.
void removeLeftTemporaries(int folder, const struct stat& source) {
  struct stat folderStatus {};
  std::uint32_t slots = (std::uint32_t{1} << kTemporarySlots) - 1;
  if (::fstat(folder, &folderStatus) == 0) {
    slots = posix::takeSlotsSeen(folderStatus).value_or(slots);
  }
  for (int slot = 1; slot <= kTemporarySlots; ++slot) {
    if ((slots >> (slot - 1) & 1) == 0) continue;
    const std::string name = slotName(slot);
    struct stat entry {};
    if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(entry.st_mode) || entry.st_uid != ::geteuid() || sameFile(entry, source)) {
      continue;
    }
    const auto openAs = [&](int access) {
      return retryOnInterrupt([&] {
        return ::openat(folder, name.c_str(),
                        access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      });
    };
    // The copy of a source that its owner may only write is such a file too.
    UniqueFd file(openAs(O_RDONLY));
    if (!file.valid() && errno == EACCES) file = UniqueFd(openAs(O_WRONLY));
    struct stat opened {};
    if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !sameFile(opened, entry)) continue;
    if (lockTemporary(file.get()) != Lock::held) continue;
    struct stat still {};
    if (::fstatat(folder, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(still, opened)) {
      static_cast<void>(::unlinkat(folder, name.c_str(), 0));
    }
  }
}

// Whether /proc is the process file system, through which a file without a name can be
// linked in. Asked of the mount itself: looking at /proc/self would make the process's entry.
bool procMounted() {
  struct statfs mounted {};
  return ::statfs("/proc", &mounted) == 0 && mounted.f_type == PROC_SUPER_MAGIC;
}

// The file the copy is written to, locked as a temporary (above) from the moment it exists.
// Where the file system can, it has no name until it is complete (O_TMPFILE): no end of the
// process, SIGKILL included, leaves it behind. Elsewhere it is a named temporary that the
// ending signals remove, and that the next COPY removes after a SIGKILL.
class NewFile {
 public:
  enum class Kind { nameless, named };

  NewFile(std::string folderPath, int folder, mode_t mode, Kind kind)
      : folderPath_(std::move(folderPath)), folder_(folder) {
    if (kind == Kind::nameless) {
      // Without /proc only a system that links a descriptor itself could give it a name, and
      // a copy that then got none would have to be written once more; it is made named.
      if (procMounted()) {
        fd_ = UniqueFd(retryOnInterrupt(
            [&] { return ::openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode); }));
      }
      if (fd_.valid()) {
        static_cast<void>(lockTemporary(fd_.get()));
        return;
      }
    }
    createNamed(mode);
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

  // Closes the complete file and puts it in place of `destination`; nullopt when the system
  // refuses to give a file without a name one, which then must be written again as a named one.
  [[nodiscard]] std::optional<WriteStatus> commit(const std::string& destination) {
    if (!tempPath_.empty()) return closeAndRename(destination);
    EndingSignalsHeld held;
    // A new destination takes the name at once; an existing one is replaced through a
    // temporary name, which lives only while the signals are held.
    if (linkTo(AT_FDCWD, destination)) {
      if (fd_.close()) return WriteStatus::Written;
      static_cast<void>(::unlink(destination.c_str()));
      return WriteStatus::CopyFailed;
    }
    if (errno != EEXIST) {
      if (posix::isRefusal(errno) || errno == ENOENT) return std::nullopt;
      return WriteStatus::CannotReplace;
    }
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      std::string name = temporaryName(attempt);
      if (linkTo(folder_, name)) {
        tempPath_ = folderPath_ + name;
        posix::armRemovalOnSignal(tempPath_.c_str());
        return closeAndRename(destination);
      }
      if (errno != EEXIST) break;
    }
    return WriteStatus::CannotReplace;
  }

 private:
  // A new file under a temporary name, created with `mode` as the copy will have it. A cleaner
  // of another COPY may take a name between its creation and the lock; then the next is tried.
  void createNamed(mode_t mode) {
    EndingSignalsHeld held;
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
      const std::string name = temporaryName(attempt);
      UniqueFd file(retryOnInterrupt([&] {
        return ::openat(folder_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        mode);
      }));
      if (!file.valid()) {
        if (errno == EEXIST) continue;
        return;
      }
      const Lock lock = lockTemporary(file.get());
      if (lock == Lock::heldByAnother || (lock == Lock::held && takenMeanwhile(file.get(), name))) {
        continue;  // the cleaner removes it
      }
      fd_ = std::move(file);
      tempPath_ = folderPath_ + name;
      posix::armRemovalOnSignal(tempPath_.c_str());
      return;
    }
  }

  // Whether the name of the file just made is no longer that file's, as a cleaner leaves it
  // that removed the name before the file was locked. Where that cannot be seen, it is kept.
  [[nodiscard]] bool takenMeanwhile(int fd, const std::string& name) const {
    struct stat made {};
    struct stat named {};
    if (::fstat(fd, &made) != 0) return false;
    if (::fstatat(folder_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    return !sameFile(made, named);
  }

  [[nodiscard]] std::string procPath() const {
    return "/proc/self/fd/" + std::to_string(fd_.get());
  }

  // The descriptor itself is linked where the system allows it (Linux 6.10 for the file's own
  // opener, or CAP_DAC_READ_SEARCH), else its /proc entry: the first look at a process's
  // /proc/self/fd costs a small page's COPY about a quarter of its time.
  [[nodiscard]] bool linkTo(int folder, const std::string& name) const {
    if (::linkat(fd_.get(), "", folder, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno == EEXIST) return false;
    return ::linkat(AT_FDCWD, procPath().c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  // The lock stays held across the rename on a second descriptor: the close of the first
  // reports the write errors that some file systems only report there.
  [[nodiscard]] WriteStatus closeAndRename(const std::string& destination) {
    const UniqueFd lock(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd_.close()) return WriteStatus::CopyFailed;
    EndingSignalsHeld held;
    if (::rename(tempPath_.c_str(), destination.c_str()) != 0) return WriteStatus::CannotReplace;
    tempPath_.clear();
    posix::armRemovalOnSignal(nullptr);
    return WriteStatus::Written;
  }

  std::string folderPath_;
  int folder_;
  UniqueFd fd_;
  std::string tempPath_;  // the name of the file while it has one that is not its final one
};

// Writes the copy into a new file of that kind and puts it in place; nullopt as commit() has it.
std::optional<WriteStatus> writeNewFile(int in, const std::string& destination, int folder,
                                        const Attributes& attributes, NewFile::Kind kind) {
  NewFile copy(folderOf(destination), folder, attributes.creationMode, kind);
  if (!copy.valid()) return WriteStatus::CannotCreate;
  if (!posix::copyKeepingHoles(in, copy.fd())) return WriteStatus::CopyFailed;
  applyAttributes(copy.fd(), attributes);
  return copy.commit(destination);
}

}  // namespace

WriteStatus writeCopy(const Source& source, const std::string& destination) {
  const int in = static_cast<int>(source.file.get());
  struct stat from {};
  if (::fstat(in, &from) != 0) return WriteStatus::CopyFailed;
  const Attributes attributes = attributesFor(destination, from);
  const UniqueFd folder(::open(folderOf(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return WriteStatus::CannotCreate;
  removeLeftTemporaries(folder.get(), from);
  const std::optional<WriteStatus> written =
      writeNewFile(in, destination, folder.get(), attributes, NewFile::Kind::nameless);
  if (written) return *written;
  return writeNewFile(in, destination, folder.get(), attributes, NewFile::Kind::named)
      .value_or(WriteStatus::CannotReplace);
}

}  // namespace os
}  // namespace grelmota::command
