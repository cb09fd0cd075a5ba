// COPY's writing half on POSIX: a temporary file beside the destination, renamed into
// place when complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <string>

#include "copy_bytes.h"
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

}  // namespace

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

mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A temporary file that is removed again unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const std::string& folder)
      : path_(folder + (folder.back() == '/' ? "" : "/") + ".grelmota-copy-XXXXXX"),
        fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
    if (!fd_.valid()) path_.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // On a failed copy there is nobody left to tell if the removal fails too.
  ~TempFile() {
    if (!path_.empty()) static_cast<void>(::unlink(path_.c_str()));
  }

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] bool close() { return fd_.close(); }
  [[nodiscard]] bool renameTo(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
  posix::UniqueFd fd_;
};

}  // namespace

WriteStatus writeCopy(const Source& source, const std::string& destination) {
  TempFile temp(folderOf(destination));
  if (!temp.valid() || ::fchmod(temp.fd(), newFileMode()) != 0) return WriteStatus::CannotCreate;
  if (!posix::copyBytes(static_cast<int>(source.file.get()), temp.fd()) || !temp.close()) {
    return WriteStatus::CopyFailed;
  }
  return temp.renameTo(destination) ? WriteStatus::Written : WriteStatus::CannotReplace;
}

}  // namespace os
}  // namespace grelmota::command
