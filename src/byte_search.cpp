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

// The first k >= from, with room for 16 more bytes, at which data[k] == first and
// data[k + 1] == second and `accept` agrees; sets `from` to where the scalar search goes on.
template <typename Accept>
std::size_t findPair(const std::uint8_t* data, std::size_t& from, std::size_t size,
                     std::uint8_t first, std::uint8_t second, Accept accept) {
#if defined(__SSE2__)
  const __m128i firstBytes = _mm_set1_epi8(static_cast<char>(first));
  const __m128i secondBytes = _mm_set1_epi8(static_cast<char>(second));
  std::size_t k = from;
  for (; k + 17 <= size; k += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + k + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(here, firstBytes), _mm_cmpeq_epi8(next, secondBytes))));
    while (mask != 0) {
      const std::size_t candidate = k + static_cast<std::size_t>(std::countr_zero(mask));
      if (accept(candidate)) return candidate;
      mask &= mask - 1;
    }
  }
  from = k;
#else
  (void)data, (void)first, (void)second, (void)accept;
#endif
  return size;
}

}  // namespace

std::size_t findOpener(const std::uint8_t* data, std::size_t from, std::size_t size) {
  constexpr std::string_view opener = "<!--";
  const auto accept = [&](std::size_t k) { return beginsOrIsCutOff(data, k, size, opener); };
  std::size_t k = from;
  const std::size_t found = findPair(data, k, size, '<', '!', accept);
  if (found != size) return found;
  while (k < size) {
    const void* lt = std::memchr(data + k, '<', size - k);
    if (lt == nullptr) return size;
    k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lt) - data);
    if (accept(k)) return k;
    ++k;
  }
  return size;
}

std::size_t findDashPair(const std::uint8_t* data, std::size_t from, std::size_t size) {
  constexpr std::string_view dashes = "--";
  const auto accept = [&](std::size_t k) { return beginsOrIsCutOff(data, k, size, dashes); };
  std::size_t k = from;
  const std::size_t found = findPair(data, k, size, '-', '-', accept);
  if (found != size) return found;
  while (k < size) {
    const void* dash = std::memchr(data + k, '-', size - k);
    if (dash == nullptr) return size;
    k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(dash) - data);
    if (accept(k)) return k;
    ++k;
  }
  return size;
}

}  // namespace grelmota
