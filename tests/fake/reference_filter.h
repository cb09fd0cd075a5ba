// The comment filter written out step by step, slot by slot: slow and plainly right, the
// yardstick the real filter is checked against.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace grelmota::test {

struct ReferenceResult {
  std::string output;
  std::uint64_t commentCount = 0;
  std::uint64_t byteCount = 0;
  std::vector<std::uint64_t> dotPositions;  // the position read when each dot was printed
  // What the output file held after each step: outputAfterStep[p - 1] bytes after step p.
  std::vector<std::size_t> outputAfterStep;
};

inline ReferenceResult referenceFilter(std::string_view input) {
  ReferenceResult result;
  std::array<std::optional<char>, 5> slot{};  // slot[1] newest .. slot[4] oldest
  std::uint64_t depth = 0;
  std::uint64_t commentStart = 0;
  auto holds = [&](std::size_t i, char c) { return slot[i].has_value() && *slot[i] == c; };
  for (std::uint64_t p = 1; p <= input.size(); ++p) {
    slot[4] = slot[3];
    slot[3] = slot[2];
    slot[2] = slot[1];
    slot[1] = input[p - 1];
    if (depth > 0 && holds(3, '-') && holds(2, '-') && holds(1, '>')) {
      --depth;
      slot = {};
      if (depth == 0) {
        ++result.commentCount;
        result.byteCount += p - commentStart + 1;
        result.dotPositions.push_back(p);
      }
    }
    if (holds(4, '<') && holds(3, '!') && holds(2, '-') && holds(1, '-')) {
      if (depth == 0) commentStart = p - 3;
      ++depth;
    }
    if (depth == 0 && slot[4].has_value()) result.output += *slot[4];
    result.outputAfterStep.push_back(result.output.size());
  }
  if (depth == 0) {
    for (std::size_t i = 3; i >= 1; --i) {
      if (slot[i].has_value()) result.output += *slot[i];
    }
  }
  return result;
}

}  // namespace grelmota::test
