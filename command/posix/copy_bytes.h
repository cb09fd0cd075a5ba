// The byte copy under COPY on POSIX.
#pragma once

namespace grelmota::command::posix {

// Copies everything from the current offset of `from` to `to`: by the kernel where
// it can, by reading and writing where it cannot. Returns false on an I/O error.
[[nodiscard]] bool copyBytes(int from, int to);

// Copies the whole regular file `from` to the empty file `to`, holes kept as holes where
// the file system reports them. Returns false on an I/O error.
[[nodiscard]] bool copyKeepingHoles(int from, int to);

}  // namespace grelmota::command::posix
