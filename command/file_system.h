// What the interpreter needs from the operating system's files: one implementation per
// system (posix/, windows/), chosen by the build. Everything above this line of calls
// (parsing, the choice of the file a name stands for, the order of COPY's checks, the
// messages) is the same on every system.
//
// Paths are the parser's `Name::path`: folders separated by '/'.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace grelmota::command::os {

// An open file of the system: a descriptor on POSIX, a handle on Windows. Both fit in
// an intptr_t, and -1 is "none" on both.
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

// Owns a Handle; the destructor closes it without looking at the result.
class File {
 public:
  File() = default;
  explicit File(Handle handle) noexcept : handle_(handle) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] Handle get() const noexcept { return handle_; }
  [[nodiscard]] bool valid() const noexcept { return handle_ != kNoHandle; }
  // Closes and reports whether the system accepted it; the handle is gone either way.
  [[nodiscard]] bool close() noexcept;

 private:
  Handle handle_ = kNoHandle;
};

// --- Names ---

// The path that a name of the command line stands for (quotes already removed): on POSIX,
// both slashes are '/' and a leading drive letter is dropped; on Windows the name keeps its
// drive and the system reads it.
[[nodiscard]] std::string systemPath(std::string_view name);

// --- Messages ---

// Where the messages go unless redirected.
[[nodiscard]] Handle standardOutput();
// Writes all of `data`, resuming after partial writes and interruptions.
[[nodiscard]] bool writeAll(Handle out, std::string_view data);
// Opens a redirection target for writing: created if missing, else truncated or (with
// `append`) appended to. Never waits for a reader (a FIFO without one fails).
[[nodiscard]] File openMessageFile(const std::string& path, bool append);

// --- Finding an existing file ---

// Whether an entry of exactly this name exists (a symbolic link counts as itself).
// Needs no permission to list any folder: only to search the folders on the path.
[[nodiscard]] bool entryExists(const std::string& path);
// Calls `visit` with the name of every entry of `folder` ("" is the current folder),
// in no particular order. False when the folder cannot be listed completely.
[[nodiscard]] bool forEachEntry(const std::string& folder,
                                const std::function<void(std::string_view)>& visit);

// --- COPY ---

// Tells two names of one file apart from two files.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

enum class EntryKind { Missing, RegularFile, Folder, Other };

// Console: the file that standard output writes to, so that a copy of it would take
// in the messages written meanwhile.
enum class SourceStatus { Opened, Missing, Folder, Unreadable, Console };

struct Source {
  SourceStatus status = SourceStatus::Unreadable;
  File file;  // open for reading when status is Opened
  FileIdentity identity;
};

// Opens an existing file for reading without waiting (a FIFO is no regular file and is
// refused). Opened only for a regular file.
[[nodiscard]] Source openSource(const std::string& path);

struct Destination {
  EntryKind kind = EntryKind::Missing;  // what the name leads to, links followed
  FileIdentity identity;                // when it exists
};

[[nodiscard]] Destination examineDestination(const std::string& path);

enum class WriteStatus { Written, CannotCreate, CopyFailed, CannotReplace };

// Copies every byte of `source` (open for reading at its start) to `destination`,
// replacing an existing file of that name. All or nothing: until the copy is complete
// and in place, no file of that name changes and nothing new stays behind, however the
// process ends. CannotCreate: no new file can be made beside the destination;
// CopyFailed: reading or writing failed midway; CannotReplace: the complete copy
// cannot be put in place.
[[nodiscard]] WriteStatus writeCopy(const Source& source, const std::string& destination);

// --- DEL ---

enum class RemoveStatus { Removed, Missing, Folder, Failed };

// Removes the entry of exactly this name (a symbolic link itself, not its target).
[[nodiscard]] RemoveStatus removeEntry(const std::string& path);

}  // namespace grelmota::command::os
