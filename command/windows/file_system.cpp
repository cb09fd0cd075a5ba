// The Windows half of the interpreter's files: handles, attributes, FindFirstFileExW,
// MoveFileExW. Names are the system's own, without regard to case; NUL is the null device.
#include "file_system.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "wide_text.h"

namespace grelmota::command::os {
namespace {

using windows::toUtf8;
using windows::toWide;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kBufferSize = DWORD{1} << 20;

HANDLE handleOf(Handle handle) {
  return reinterpret_cast<HANDLE>(handle);
}

Handle toHandle(HANDLE handle) {
  return reinterpret_cast<Handle>(handle);
}

bool isMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
         error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

DWORD attributesOf(const std::string& path) {
  return GetFileAttributesW(toWide(path).c_str());
}

bool isFolder(DWORD attributes) {
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Kind and identity of an open handle: only a disk file is a regular file.
EntryKind kindOf(HANDLE handle, FileIdentity& identity) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return EntryKind::Other;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return EntryKind::Other;
  identity = {info.dwVolumeSerialNumber,
              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder
                                                                 : EntryKind::RegularFile;
}

// The folder part of a path, with its separator ("" for the current folder, "C:" for the
// current folder of drive C).
std::string folderPrefixOf(const std::string& path) {
  const std::size_t end = path.find_last_of("\\/:");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Marks an open file to be deleted when its last handle closes, or takes the mark back.
bool markForDeletion(HANDLE handle, bool deleteIt) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleteIt ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// The start of the names .grelmota-copy-PID-N that a copy uses beside its destination.
std::wstring tempPrefixFor(const std::string& destination) {
  return toWide(folderPrefixOf(destination)) + L".grelmota-copy-" +
         std::to_wstring(GetCurrentProcessId()) + L"-";
}

std::atomic<unsigned> nextSerial{0};

// Makes an entry under the first free name prefix + N: `make` gives false with
// ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS when the name is taken.
template <typename Make>
bool makeUnderFreeName(const std::wstring& prefix, std::wstring& path, Make make) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = prefix + std::to_wstring(nextSerial++);
    if (make(path)) return true;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

// A new file beside the destination that is deleted when its handle closes from the moment it
// exists (FILE_FLAG_DELETE_ON_CLOSE), so that no end of the process, however sudden, leaves it
// behind. The complete copy is kept by giving the file a second name, a hard link, and
// renaming that into place; the first name goes with the handle.
class DeletedOnClose {
 public:
  enum class Kept { Yes, NotReplaced, NoSecondName };

  explicit DeletedOnClose(const std::wstring& prefix) {
    static_cast<void>(makeUnderFreeName(prefix, path_, [this](const std::wstring& path) {
      handle_ = CreateFileW(path.c_str(), GENERIC_WRITE | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
      return handle_ != INVALID_HANDLE_VALUE;
    }));
  }
  DeletedOnClose(const DeletedOnClose&) = delete;
  DeletedOnClose& operator=(const DeletedOnClose&) = delete;
  ~DeletedOnClose() {
    if (valid()) CloseHandle(handle_);
  }

  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE handle() const { return handle_; }

  // Puts the complete copy in place of `destination` under a second name of the file. A run
  // ended between the link and the rename leaves that complete copy under its own name.
  [[nodiscard]] Kept keepAs(const std::wstring& prefix, const std::string& destination) {
    std::wstring second;
    if (!makeUnderFreeName(prefix, second, [this](const std::wstring& path) {
          return CreateHardLinkW(path.c_str(), path_.c_str(), nullptr) != 0;
        })) {
      return Kept::NoSecondName;
    }
    if (MoveFileExW(second.c_str(), toWide(destination).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return Kept::Yes;
    }
    DeleteFileW(second.c_str());
    return Kept::NotReplaced;
  }

 private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The same for a file system without hard links (FAT): a new file that is marked for deletion
// right after its creation, the mark taken back when the copy is complete and the file renamed
// into place. A run ended between the creation and the mark, or between taking the mark back
// and the rename, leaves the file.
class TempFile {
 public:
  explicit TempFile(const std::wstring& prefix) {
    static_cast<void>(makeUnderFreeName(prefix, path_, [this](const std::wstring& path) {
      handle_ =
          CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      return handle_ != INVALID_HANDLE_VALUE;
    }));
    if (handle_ == INVALID_HANDLE_VALUE) return;
    // Where the file system cannot mark it, the destructor still removes it on every end
    // that runs it.
    marked_ = markForDeletion(handle_, true);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (!moved_ && !marked_) static_cast<void>(markForDeletion(handle_, true));
    CloseHandle(handle_);
    if (!moved_ && !marked_) DeleteFileW(path_.c_str());
  }

  [[nodiscard]] bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE handle() const { return handle_; }

  // Puts the complete copy in place of `destination`, replacing a file of that name.
  [[nodiscard]] bool moveTo(const std::string& destination) {
    if (marked_ && !markForDeletion(handle_, false)) return false;
    if (MoveFileExW(path_.c_str(), toWide(destination).c_str(), MOVEFILE_REPLACE_EXISTING)) {
      moved_ = true;
      return true;
    }
    marked_ = marked_ && markForDeletion(handle_, true);
    return false;
  }

 private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool marked_ = false;
  bool moved_ = false;
};

bool copyBytes(HANDLE from, HANDLE to) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.get(), kBufferSize, &got, nullptr)) return false;
    if (got == 0) return true;
    if (!writeAll(toHandle(to), {buffer.get(), got})) return false;
  }
}

}  // namespace

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (valid()) CloseHandle(handleOf(handle_));
    handle_ = std::exchange(other.handle_, kNoHandle);
  }
  return *this;
}

File::~File() {
  if (valid()) CloseHandle(handleOf(handle_));
}

bool File::close() noexcept {
  return CloseHandle(handleOf(std::exchange(handle_, kNoHandle))) != 0;
}

std::string systemPath(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

Handle standardOutput() {
  return toHandle(GetStdHandle(STD_OUTPUT_HANDLE));
}

bool writeAll(Handle out, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), kBufferSize));
    DWORD written = 0;
    if (!WriteFile(handleOf(out), data.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    data.remove_prefix(written);
  }
  return true;
}

File openMessageFile(const std::string& path, bool append) {
  const DWORD access = append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  const HANDLE handle =
      CreateFileW(toWide(path).c_str(), access, kShareAll, nullptr,
                  append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return File(toHandle(handle));
}

bool entryExists(const std::string& path) {
  return attributesOf(path) != INVALID_FILE_ATTRIBUTES;
}

bool forEachEntry(const std::string& folder, const std::function<void(std::string_view)>& visit) {
  const std::wstring pattern = toWide(folder.empty() ? "*" : folder + "/*");
  WIN32_FIND_DATAW entry{};
  const HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    visit(toUtf8(entry.cFileName));
  } while (FindNextFileW(search, &entry));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(search);
  return complete;
}

Source openSource(const std::string& path) {
  Source source;
  if (isFolder(attributesOf(path))) {
    source.status = SourceStatus::Folder;
    return source;
  }
  source.file = File(toHandle(CreateFileW(toWide(path).c_str(), GENERIC_READ, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)));
  if (!source.file.valid()) {
    source.status = isMissing(GetLastError()) ? SourceStatus::Missing : SourceStatus::Unreadable;
    return source;
  }
  switch (kindOf(handleOf(source.file.get()), source.identity)) {
    case EntryKind::RegularFile:
      source.status = SourceStatus::Opened;
      return source;
    case EntryKind::Folder:
      source.status = SourceStatus::Folder;
      break;
    case EntryKind::Missing:
    case EntryKind::Other:
      source.status = SourceStatus::Unreadable;
      break;
  }
  source.file = File();
  return source;
}

Destination examineDestination(const std::string& path) {
  if (attributesOf(path) == INVALID_FILE_ATTRIBUTES) return {};
  // No access is asked for, so any existing file or folder opens; links are followed.
  const HANDLE handle = CreateFileW(toWide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {isMissing(GetLastError()) ? EntryKind::Missing : EntryKind::Other, {}};
  }
  Destination destination;
  destination.kind = kindOf(handle, destination.identity);
  CloseHandle(handle);
  return destination;
}

WriteStatus writeCopy(const Source& source, const std::string& destination) {
  // Windows refuses to replace a read-only file; asked here as well, so that the refusal does
  // not depend on the host (wine replaces it) and comes before anything is written.
  const DWORD existing = attributesOf(destination);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY) != 0) {
    return WriteStatus::CannotReplace;
  }
  const std::wstring prefix = tempPrefixFor(destination);
  {
    DeletedOnClose temp(prefix);
    if (!temp.valid()) return WriteStatus::CannotCreate;
    if (!copyBytes(handleOf(source.file.get()), temp.handle())) return WriteStatus::CopyFailed;
    switch (temp.keepAs(prefix, destination)) {
      case DeletedOnClose::Kept::Yes:
        return WriteStatus::Written;
      case DeletedOnClose::Kept::NotReplaced:
        return WriteStatus::CannotReplace;
      case DeletedOnClose::Kept::NoSecondName:
        break;
    }
  }
  // No hard links here: the copy is written again, from the start of the source.
  if (!SetFilePointerEx(handleOf(source.file.get()), LARGE_INTEGER{}, nullptr, FILE_BEGIN)) {
    return WriteStatus::CopyFailed;
  }
  TempFile temp(prefix);
  if (!temp.valid()) return WriteStatus::CannotCreate;
  if (!copyBytes(handleOf(source.file.get()), temp.handle())) return WriteStatus::CopyFailed;
  return temp.moveTo(destination) ? WriteStatus::Written : WriteStatus::CannotReplace;
}

RemoveStatus removeEntry(const std::string& path) {
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return isMissing(GetLastError()) ? RemoveStatus::Missing : RemoveStatus::Failed;
  }
  if (isFolder(attributes)) return RemoveStatus::Folder;
  if (DeleteFileW(toWide(path).c_str())) return RemoveStatus::Removed;
  return isMissing(GetLastError()) ? RemoveStatus::Missing : RemoveStatus::Failed;
}

}  // namespace grelmota::command::os
