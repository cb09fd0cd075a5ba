#include "byte_search.h"

#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace grelmota {
namespace {

// Whether data[k..size) begins `pattern`, or is a prefix of it cut off by the end of the data.
bool beginsOrIsCutOff(const std::uint8_t* data, std::size_t k, std::size_t size,
                      std::string_view pattern) {
  for (std::size_t j = 0; j < pattern.size() && k + j < size; ++j) {
    if (data[k + j] != static_cast<std::uint8_t>(pattern[j])) return false;
  }
  return true;
}

// The first k >= from at which data[k..] begins `pattern` (of two bytes or more), or a prefix
// of it that reaches the end of the data; `size` when there is none. Sixteen places at a time
// are tested for the pattern's first two bytes; the rest is checked where they match.
std::size_t findPattern(const std::uint8_t* data, std::size_t from, std::size_t size,
                        std::string_view pattern) {
  std::size_t k = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(pattern[0]);
  const __m128i second = _mm_set1_epi8(pattern[1]);
  for (; k + 17 <= size; k += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, first), _mm_cmpeq_epi8(next, second))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t candidate = k + static_cast<std::size_t>(std::countr_zero(mask));
      if (beginsOrIsCutOff(data, candidate, size, pattern)) return candidate;
    }
  }
#endif
  while (k < size) {
    const void* found = std::memchr(data + k, pattern[0], size - k);
    if (found == nullptr) return size;
    k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data);
    if (beginsOrIsCutOff(data, k, size, pattern)) return k;
    ++k;
  }
  return size;
}

}  // namespace

std::size_t findOpener(const std::uint8_t* data, std::size_t from, std::size_t size) {
  return findPattern(data, from, size, "<!--");
}

std::size_t findDashPair(const std::uint8_t* data, std::size_t from, std::size_t size) {
  return findPattern(data, from, size, "--");
}

}  // namespace grelmota
