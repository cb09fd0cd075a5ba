// The byte copy under COPY on POSIX.
#pragma once

namespace grelmota::command::posix {

// Copies everything from the current offset of `from` to `to`: by the kernel where
// it can, by reading and writing where it cannot. Returns false on an I/O error.
[[nodiscard]] bool copyBytes(int from, int to);

}  // namespace grelmota::command::posix
