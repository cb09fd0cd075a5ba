// Files on Windows: opened with CreateFileW sharing read and write with other programs, the
// system's error codes told apart into the program's conditions, and the read, write and
// close calls under the block file.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace grelmota {

enum class WindowsFileOperation : std::uint8_t { open, create, read, write, close, remove, length };

// The condition that the system error `code` (GetLastError) means for `operation`.
FileCondition classifyWindowsError(std::uint32_t code, WindowsFileOperation operation);

class WindowsFiles final : public Files {
 public:
  FileResult<std::unique_ptr<File>> open(std::string_view name, FileAccess access) override;
  FileCondition createEmpty(std::string_view name) override;
  // A new file takes the permissions that its folder passes on, as the source did when the
  // interpreter made it: nothing wider is given.
  FileResult<std::unique_ptr<File>> createForWriting(std::string_view name, File& source) override;
  // A read-only file is deleted as well, as POSIX deletes a file without write permission,
  // when it is the entry of that name alone (see makeReplaceable).
  FileCondition remove(std::string_view name) override;
  // Clears the read-only attribute of the file of that name, unless that file is a link, a
  // folder, a device or a file with other names too, whose attribute is theirs as well.
  void makeReplaceable(std::string_view name) override;
};

}  // namespace grelmota
