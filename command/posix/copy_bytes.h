// The byte copy under COPY on POSIX.
#pragma once

#include <cerrno>

namespace grelmota::command::posix {

// Whether a call that is only a faster or finer way was refused, so that the plain way must
// serve: by the system's filters (EPERM, EACCES, ENOSYS) or by the file system (EOPNOTSUPP,
// EINVAL, EXDEV).
[[nodiscard]] inline bool isRefusal(int error) {
  return error == EPERM || error == EACCES || error == ENOSYS || error == EOPNOTSUPP ||
         error == EINVAL || error == EXDEV;
}

// Copies everything from the current offset of `from` to `to`: by the kernel where
// it can, by reading and writing where it cannot. Returns false on an I/O error.
[[nodiscard]] bool copyBytes(int from, int to);

// Copies the whole regular file `from` to the empty file `to`, holes kept as holes where
// the file system reports them. Returns false on an I/O error.
[[nodiscard]] bool copyKeepingHoles(int from, int to);

}  // namespace grelmota::command::posix
