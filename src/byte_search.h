// The vector scan for the comment filter's events: the places where an opener "<!--" or a
// closer "-->" ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace grelmota {

// Stores, in ascending order, every offset k in [from, size) at which data[k - 3 .. k] is
// "<!--" or data[k - 2 .. k] is "-->" (data[k] tells which), as k - from, into `events`. Needs
// from >= 3. Stops early when `events` could not take another stretch's events; returns the
// offset before which every event is stored, and sets `count` to the number stored.
std::size_t findEvents(const std::uint8_t* data, std::size_t from, std::size_t size,
                       std::span<std::uint32_t> events, std::size_t& count);

// The instruction sets the scan can use. The widest the processor has is chosen at the first
// scan; setting GRELMOTA_PORTABLE_SCAN in the environment keeps it to the portable one.
enum class ScanLevel : std::uint8_t {
  portable,  // 16 bytes at a time (SSE2, which every x86-64 processor has; else byte by byte)
  avx2,      // 32 bytes at a time (with BMI and POPCNT, which processors with AVX2 have)
};

ScanLevel scanLevel();
// For tests: uses `level` from now on; false (and no change) when the processor lacks it.
bool setScanLevel(ScanLevel level);

}  // namespace grelmota
