// Files on POSIX: errno told apart into the program's conditions, a lock probe on every open,
// and the read, write and close calls under the block file.
#pragma once

#include <csignal>

#include "platform/platform.h"

namespace grelmota {

enum class FileOperation : std::uint8_t { open, create, read, write, close, remove, length };

// The condition that `error` (an errno value) means for `operation`.
FileCondition classifyErrno(int error, FileOperation operation);

class PosixFiles final : public Files {
 public:
  // A call that a signal interrupts is made again, unless `breakPending` is raised: then the
  // operation ends as interrupted, so that the user's break ends a run that waits in a file.
  explicit PosixFiles(const volatile std::sig_atomic_t& breakPending);
  PosixFiles();

  FileResult<std::unique_ptr<File>> open(std::string_view name, FileAccess access) override;
  FileCondition createEmpty(std::string_view name) override;
  FileResult<std::unique_ptr<File>> createForWriting(std::string_view name, File& source) override;
  FileCondition remove(std::string_view name) override;

 private:
  const volatile std::sig_atomic_t& breakPending_;
};

}  // namespace grelmota
