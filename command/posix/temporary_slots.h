// The names of COPY's temporaries, and what a listing of their folder saw of them (POSIX).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace grelmota::command::posix {

// COPY's temporaries: first the names ".grelmota-copy-1" to "-16", which the next COPY finds
// again by name alone (no listing of the folder, which may be huge, unreadable or refused),
// then random names when another user or other copies hold all of those.
inline constexpr std::string_view kTemporaryPrefix = ".grelmota-copy-";
inline constexpr int kTemporarySlots = 16;

// The slot, 1 to 16, whose name `name` is; 0 for any other name.
[[nodiscard]] int slotOf(std::string_view name);

// A COPY that has just listed a folder to find its source need not look up the sixteen names
// there again: a temporary that an ended process left was there, and seen, when the folder was
// listed. The slots such a listing saw are bit `slot - 1` each; this keeps them for the
// command's process.
void noteSlotsSeen(const struct stat& folder, std::uint32_t slots);
// What was kept for `folder`, taken once: nullopt when that folder was not listed.
[[nodiscard]] std::optional<std::uint32_t> takeSlotsSeen(const struct stat& folder);

}  // namespace grelmota::command::posix
