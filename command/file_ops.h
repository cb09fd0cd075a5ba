// COPY and DEL/ERASE: which file a name stands for and the order of the checks. The
// system's half of each is in file_system.h.
#pragma once

#include "command_line.h"

namespace grelmota::command {

enum class CopyStatus {
  Copied,
  SourceMissing,
  SourceIsFolder,
  SourceUnreadable,  // cannot be opened, or is no regular file
  SourceIsOutput,    // the file that standard output writes to
  SameFile,          // destination is the source itself (also via links)
  DestinationIsFolder,
  DestinationFailed,  // the new file cannot be made or put in place
  CopyFailed,         // reading or writing failed midway
};

// Copies the bytes of the existing file `source` (found by its exact name, else without
// regard to case) to exactly `destination`, replacing an existing file of that name. A failed copy
// leaves no new file and an old destination untouched. A destination that is a folder is refused,
// not copied into.
[[nodiscard]] CopyStatus copyFile(const Name& source, const Name& destination);

enum class DeleteStatus { Deleted, Missing, IsFolder, Failed };

// Deletes the file of exactly the name `name` (a symbolic link itself, not its target).
[[nodiscard]] DeleteStatus deleteFile(const Name& name);

}  // namespace grelmota::command
