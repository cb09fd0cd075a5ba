#include "windows_files.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <utility>

#include "platform/block_file.h"
#include "windows_handle.h"
#include "windows_keyboard.h"
#include "windows_text.h"

namespace grelmota {
namespace {

// When a large write finds the disk full, the rest goes in pieces of the program's own
// appends, so that the file keeps every piece that fitted.
constexpr std::size_t kFullDiskPiece = 512;

using Op = WindowsFileOperation;

// The quota of the file's owner is used up; this toolchain's headers do not name the code.
constexpr DWORD kDiskQuotaExceeded = 1295;

FileCondition lastError(Op operation) {
  return classifyWindowsError(::GetLastError(), operation);
}

// A write that met one of these stored what fitted: the disk, the quota or the file system's
// largest file is full.
bool isFullDisk(DWORD code) {
  return code == ERROR_HANDLE_DISK_FULL || code == ERROR_DISK_FULL || code == kDiskQuotaExceeded ||
         code == ERROR_FILE_TOO_LARGE;
}

class WindowsFile final : public BlockFile {
 public:
  explicit WindowsFile(HANDLE handle) : handle_(handle) {}
  ~WindowsFile() override { (void)close(); }

  HANDLE handle() const { return handle_; }

  FileResult<std::uint64_t> length() override {
    LARGE_INTEGER size{};
    const BreakCancelsWait cancellable;
    if (!::GetFileSizeEx(handle_, &size)) return {0, lastError(Op::length)};
    return {static_cast<std::uint64_t>(size.QuadPart)};
  }

 private:
  FileResult<std::size_t> readAt(std::uint64_t offset, std::span<std::uint8_t> into) override {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    // A read loses nothing when a break cancels it; a write, which may have stored part of
    // what it was given, is never cancelled.
    const BreakCancelsWait cancellable;
    if (!::ReadFile(handle_, into.data(), static_cast<DWORD>(into.size()), &count, &at) &&
        ::GetLastError() != ERROR_HANDLE_EOF) {
      return {0, lastError(Op::read)};
    }
    return {count};
  }

  // One write call: the count of bytes the system took; `error` says why when it took fewer.
  std::size_t writeOnce(const std::uint8_t* data, std::size_t size, DWORD& error) {
    DWORD count = 0;
    if (!::WriteFile(handle_, data, static_cast<DWORD>(size), &count, nullptr)) {
      error = ::GetLastError();
    } else if (count < size) {
      error = ERROR_DISK_FULL;
    }
    return std::min<std::size_t>(count, size);
  }

  // Takes all of `bytes` or reports why not: no further write is tried after a short one.
  Written writeSome(std::span<const std::uint8_t> bytes) override {
    DWORD error = ERROR_SUCCESS;
    std::size_t taken = writeOnce(bytes.data(), bytes.size(), error);
    if (taken < bytes.size() && isFullDisk(error)) {
      // A disk refuses a whole write that does not fit; the appends that fit are kept.
      while (taken < bytes.size()) {
        const std::size_t piece = std::min(bytes.size() - taken, kFullDiskPiece);
        const std::size_t stored = writeOnce(bytes.data() + taken, piece, error);
        taken += stored;
        if (stored < piece) break;
      }
    }
    if (taken == bytes.size()) return {taken};
    return {taken, classifyWindowsError(error, Op::write)};
  }

  FileCondition release() override {
    if (!::CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE))) return lastError(Op::close);
    return FileCondition::none;
  }

  HANDLE handle_;
};

FileResult<std::unique_ptr<File>> opened(HANDLE handle) {
  auto* file = new (std::nothrow) WindowsFile(handle);
  if (file == nullptr) {
    ::CloseHandle(handle);
    return {nullptr, FileCondition::outOfMemory};
  }
  return {std::unique_ptr<File>(file)};
}

// Other programs may read and write the file while the run has it open, as the system's own
// programs expect of a file without sharing restrictions.
HANDLE createFile(std::string_view name, DWORD access, DWORD disposition) {
  const std::wstring path = toUtf16(name);
  const BreakCancelsWait cancellable;
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A device (the console, the null device, a printer) reached through a name is no file of the
// run: refused as held by another.
FileCondition deviceCondition(HANDLE handle) {
  ::SetLastError(ERROR_SUCCESS);
  const DWORD type = ::GetFileType(handle);
  if (type == FILE_TYPE_DISK) return FileCondition::none;
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != ERROR_SUCCESS) return lastError(Op::open);
  return FileCondition::sharingViolation;
}

// The identity of an open file: its volume and its index there; false for what has none (the
// console).
bool identityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         ::GetFileInformationByHandle(handle, &info) != 0;
}

bool sameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Whether the file open at `handle` is `source` itself, or the file that standard output or
// error writes to: emptying it would lose what the run reads or shows.
bool sharedWithRun(HANDLE handle, const WindowsFile* source) {
  BY_HANDLE_FILE_INFORMATION file{};
  if (!identityOf(handle, file)) return false;
  BY_HANDLE_FILE_INFORMATION other{};
  if (source != nullptr && identityOf(source->handle(), other) && sameIdentity(file, other)) {
    return true;
  }
  for (const DWORD console : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    if (identityOf(::GetStdHandle(console), other) && sameIdentity(file, other)) return true;
  }
  return false;
}

// The path by which the system knows the file open at `handle`, links resolved; empty when it
// gives none.
std::wstring finalPathOf(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);
  }
  return {};
}

// Paths compare as the system compares names: without regard to case.
bool samePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the file open at `handle` is the entry `path` of its folder itself. A link that the
// open followed, as wine follows a link of the Linux side, leads to another entry.
bool isEntryItself(HANDLE handle, const std::wstring& path) {
  std::wstring full(::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr), L'\0');
  wchar_t* leaf = nullptr;
  const DWORD length =
      ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), &leaf);
  if (length == 0 || length >= full.size() || leaf == nullptr) return false;
  const std::wstring name(leaf);
  full.resize(static_cast<std::size_t>(leaf - full.data()));
  const HandleHolder folder{::CreateFileW(
      full.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (folder.handle == INVALID_HANDLE_VALUE) return false;
  std::wstring entry = finalPathOf(folder.handle);
  if (entry.empty()) return false;
  if (entry.back() != L'\\') entry += L'\\';
  entry += name;
  const std::wstring file = finalPathOf(handle);
  return !file.empty() && samePath(file, entry);
}

// Clears the read-only attribute of the file `path` when that file is the entry itself and has
// no other name: the attribute belongs to the file, so clearing it through a link or a second
// name would change another name's file (the page itself, for one). True when it was cleared.
bool clearReadOnlyOfEntry(const std::wstring& path) {
  const BreakCancelsWait cancellable;
  // Wine refuses an ordinary user the right to write the attributes of a read-only file, yet
  // lets a handle without it set them, as its own SetFileAttributesW does; Windows grants the
  // right. Either way the attribute is set through the handle that was examined.
  HANDLE opened = INVALID_HANDLE_VALUE;
  for (const DWORD access :
       {DWORD{FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES}, DWORD{FILE_READ_ATTRIBUTES}}) {
    opened =
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED) break;
  }
  const HandleHolder file{opened};
  if (file.handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.handle) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.handle, &info)) {
    return false;
  }
  constexpr DWORD kNotAPlainFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (info.dwFileAttributes & kNotAPlainFile) != 0 || info.nNumberOfLinks != 1 ||
      !isEntryItself(file.handle, path)) {
    return false;
  }
  // Times of zero stay as they are.
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file.handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

FileCondition classifyWindowsError(std::uint32_t code, WindowsFileOperation operation) {
  const bool writing = operation == Op::write || operation == Op::close;
  switch (code) {
    case ERROR_SUCCESS:
      return FileCondition::none;
    case ERROR_FILE_NOT_FOUND:
      return FileCondition::fileNotFound;
    case ERROR_PATH_NOT_FOUND:
      return FileCondition::pathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return FileCondition::noFreeHandle;
    case ERROR_ACCESS_DENIED:
      return FileCondition::accessDenied;
    case ERROR_INVALID_DRIVE:
      return FileCondition::driveAbsent;
    case ERROR_WRITE_PROTECT:
      return FileCondition::writeProtected;
    case ERROR_NOT_READY:
      return FileCondition::notReady;
    case ERROR_CRC:
      return FileCondition::mediumUnreadable;
    case ERROR_WRITE_FAULT:
      return FileCondition::writeFault;
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
      return FileCondition::hardwareError;
    case ERROR_IO_DEVICE:
      return writing ? FileCondition::writeFault : FileCondition::hardwareError;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:  // another program has the file mapped into its memory
      return FileCondition::sharingViolation;
    case ERROR_CANNOT_MAKE:
      return FileCondition::noDirectoryEntry;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case kDiskQuotaExceeded:
      return writing ? FileCondition::fewerBytesWritten : FileCondition::noDirectoryEntry;
    case ERROR_FILE_TOO_LARGE:  // the file system's largest file (4 GiB on FAT)
      return writing ? FileCondition::fewerBytesWritten : FileCondition::accessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FileCondition::outOfMemory;
    case ERROR_OPERATION_ABORTED:  // a break cancelled the wait
      return FileCondition::interrupted;
    default:
      return FileCondition::accessDenied;
  }
}

FileResult<std::unique_ptr<File>> WindowsFiles::open(std::string_view name, FileAccess access) {
  const DWORD rights = access == FileAccess::readWrite   ? GENERIC_READ | GENERIC_WRITE
                       : access == FileAccess::writeOnly ? GENERIC_WRITE
                                                         : GENERIC_READ;
  const HANDLE handle = createFile(name, rights, OPEN_EXISTING);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, lastError(Op::open)};
  if (const FileCondition device = deviceCondition(handle); device != FileCondition::none) {
    ::CloseHandle(handle);
    return {nullptr, device};
  }
  return opened(handle);
}

FileCondition WindowsFiles::createEmpty(std::string_view name) {
  const HANDLE handle = createFile(name, GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return lastError(Op::create);
  if (!::CloseHandle(handle)) return lastError(Op::close);
  return FileCondition::none;
}

FileResult<std::unique_ptr<File>> WindowsFiles::createForWriting(std::string_view name,
                                                                 File& source) {
  // Opened first and emptied after the checks, so that a file that cannot be had stays
  // untouched and keeps its attributes.
  const HANDLE handle = createFile(name, GENERIC_WRITE, OPEN_ALWAYS);
  if (handle == INVALID_HANDLE_VALUE) return {nullptr, lastError(Op::create)};
  FileCondition refused = deviceCondition(handle);
  if (refused == FileCondition::none &&
      sharedWithRun(handle, dynamic_cast<const WindowsFile*>(&source))) {
    refused = FileCondition::sharingViolation;
  }
  if (refused != FileCondition::none) {
    ::CloseHandle(handle);
    return {nullptr, refused};
  }
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(handle, &size) && size.QuadPart != 0 && !::SetEndOfFile(handle)) {
    const FileCondition condition = lastError(Op::write);
    ::CloseHandle(handle);
    return {nullptr, condition};
  }
  return opened(handle);
}

FileCondition WindowsFiles::remove(std::string_view name) {
  const std::wstring path = toUtf16(name);
  if (::DeleteFileW(path.c_str())) return FileCondition::none;
  const DWORD refused = ::GetLastError();
  // Deleting needs no write access on POSIX, and the run only deletes its own work file: a
  // read-only attribute that a copy carried over does not keep it.
  if (refused != ERROR_ACCESS_DENIED || !clearReadOnlyOfEntry(path)) {
    return classifyWindowsError(refused, Op::remove);
  }
  if (!::DeleteFileW(path.c_str())) return lastError(Op::remove);
  return FileCondition::none;
}

void WindowsFiles::makeReplaceable(std::string_view name) {
  static_cast<void>(clearReadOnlyOfEntry(toUtf16(name)));
}

}  // namespace grelmota
