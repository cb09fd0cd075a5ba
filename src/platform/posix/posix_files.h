// Files on POSIX: errno told apart into the program's conditions, a lock probe on every open,
// positioned reads served from a block, and appends gathered into large writes.
#pragma once

#include "platform/platform.h"

namespace grelmota {

enum class FileOperation : std::uint8_t { open, create, read, write, close, remove, length };

// The condition that `error` (an errno value) means for `operation`.
FileCondition classifyErrno(int error, FileOperation operation);

class PosixFiles final : public Files {
 public:
  FileResult<std::unique_ptr<File>> open(std::string_view name, FileAccess access) override;
  FileCondition createEmpty(std::string_view name) override;
  FileResult<std::unique_ptr<File>> createForWriting(std::string_view name) override;
  FileCondition remove(std::string_view name) override;
};

}  // namespace grelmota
