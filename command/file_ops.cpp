/*
 * Carries out COPY and DEL through the system layer and reduces its results to the statuses that
 * the interpreter words as messages. A copy looks up the source, opens it, examines the
 * destination and only then writes, so a refusal comes before any new file is begun. The opened
 * source carries its handle and identity through these steps. A delete goes straight to removal,
 * without the lookup.
 */
#include "file_ops.h"

#include <optional>
#include <string>

#include "file_lookup.h"
#include "file_system.h"

namespace grelmota::command {

CopyStatus copyFile(const Name& source, const Name& destination) {
  const std::optional<std::string> sourcePath = findExisting(source.path);
  if (!sourcePath) return CopyStatus::SourceMissing;
  const os::Source in = os::openSource(*sourcePath);
  switch (in.status) {
    case os::SourceStatus::Opened:
      break;
    case os::SourceStatus::Missing:
      return CopyStatus::SourceMissing;
    case os::SourceStatus::Folder:
      return CopyStatus::SourceIsFolder;
    case os::SourceStatus::Unreadable:
      return CopyStatus::SourceUnreadable;
    case os::SourceStatus::Console:
      return CopyStatus::SourceIsOutput;
  }

  const std::string& target = destination.path;
  if (target.empty()) return CopyStatus::DestinationFailed;
  const os::Destination to = os::examineDestination(target);
  if (to.kind != os::EntryKind::Missing) {
    // Identity is filled in only for an existing destination, hence the test in this branch. Links
    // are followed, so a link to the source stops here instead of being replaced by a separate
    // copy.
    if (to.identity == in.identity) return CopyStatus::SameFile;
    if (to.kind == os::EntryKind::Folder) return CopyStatus::DestinationIsFolder;
    // Never replace a device, FIFO or socket.
    if (to.kind != os::EntryKind::RegularFile) return CopyStatus::DestinationFailed;
  }

  switch (os::writeCopy(in, target)) {
    case os::WriteStatus::Written:
      return CopyStatus::Copied;
    case os::WriteStatus::CopyFailed:
      return CopyStatus::CopyFailed;
    // Both are reported with the destination's name, a failure midway with the source's.
    case os::WriteStatus::CannotCreate:
    case os::WriteStatus::CannotReplace:
      break;
  }
  return CopyStatus::DestinationFailed;
}

// Only the file of exactly this name: a name that differs in case is another file.
DeleteStatus deleteFile(const Name& name) {
  if (name.path.empty()) return DeleteStatus::Missing;
  switch (os::removeEntry(name.path)) {
    case os::RemoveStatus::Removed:
      return DeleteStatus::Deleted;
    case os::RemoveStatus::Missing:
      return DeleteStatus::Missing;
    case os::RemoveStatus::Folder:
      return DeleteStatus::IsFolder;
    case os::RemoveStatus::Failed:
      break;
  }
  return DeleteStatus::Failed;
}

}  // namespace grelmota::command
