// Finding an existing file as a case-insensitive disk would.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace grelmota::command {

// Returns the path of the existing entry that `path` (POSIX form) names: the exact
// path if it exists, otherwise the path whose folder and file name components
// match it without regard to ASCII case. Each component is taken exactly when it
// exists and otherwise as the first case-insensitive match in byte order among the
// folder's entries. Symbolic links count as entries; nothing is created. In a folder
// that cannot be listed the case variants of a name of up to 12 letters are tried by
// name instead, with the same result.
// Returns nothing when no entry matches.
[[nodiscard]] std::optional<std::string> findExisting(std::string_view path);

}  // namespace grelmota::command
