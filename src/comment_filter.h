// The comment filter: copies the work file to the output file without its HTML comments.
#pragma once

#include <cstdint>

#include "run_services.h"

namespace grelmota {

inline constexpr std::string_view kWorkFileName = "grelmota.inp";
inline constexpr std::string_view kOutputFileName = "grelmota.out";

struct FilterTally {
  std::uint64_t commentCount = 0;  // comments whose closer brought the depth back to zero
  std::uint64_t byteCount = 0;     // their lengths, from "<" of the opener through ">"
  bool operator==(const FilterTally&) const = default;
};

// Copies every byte of "grelmota.inp" that lies outside a comment to "grelmota.out", which it
// creates or replaces, and prints one "." per comment removed. Openers nest; a closer met
// outside a comment is ordinary text; a comment still open at the end is removed but not
// counted. Returns only on success, with both files closed; every failure ends the run.
FilterTally runFilter(RunServices& services);

}  // namespace grelmota
