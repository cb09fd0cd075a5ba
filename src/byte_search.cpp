#include "byte_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define GRELMOTA_HAVE_AVX2_SCAN 1
// glibc's header of its processor table; clang cannot read it as C++ (it uses C's _Bool).
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#define GRELMOTA_HAVE_LIBRARY_CPU_FEATURES 1
#endif
#endif

namespace grelmota {
namespace {

// Offsets are stored in 32 bits; a longer stretch is scanned in several calls.
constexpr std::size_t kMaxStretch = std::size_t{1} << 30;

// Stores the places of the set bits of `mask` (a stretch of at most 64 places from k), lowest
// first. The first four are stored whether there are that many or not (the room is there), so
// that the usual one or two cost no branch each.
inline void storeEvents(std::uint64_t mask, std::size_t k, std::uint32_t* events,
                        std::size_t& count) {
  const auto offset = static_cast<std::uint32_t>(k);
  for (std::size_t i = 0; i < 4; ++i) {
    events[count] = offset + static_cast<std::uint32_t>(std::countr_zero(mask));
    count += mask != 0 ? 1 : 0;
    mask &= mask - 1;
  }
  for (; mask != 0; mask &= mask - 1) {
    events[count++] = offset + static_cast<std::uint32_t>(std::countr_zero(mask));
  }
}

// The places from k on, one at a time.
std::size_t findEventsByByte(const std::uint8_t* data, std::size_t k, std::size_t from,
                             std::size_t size, std::uint32_t* events, std::size_t capacity,
                             std::size_t& count) {
  for (; k < size && count < capacity; ++k) {
    const std::uint8_t* end = data + k;
    if ((end[0] == '-' && end[-1] == '-' && end[-2] == '!' && end[-3] == '<') ||
        (end[0] == '>' && end[-1] == '-' && end[-2] == '-')) {
      events[count++] = static_cast<std::uint32_t>(k - from);
    }
  }
  return k;
}

#if defined(__SSE2__)
// The events ending at the sixteen places data[0 .. 15], as bits.
inline std::uint32_t eventMask16(const std::uint8_t* data) {
  const __m128i back3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data - 3));
  const __m128i back2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data - 2));
  const __m128i back1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data - 1));
  const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i dash = _mm_set1_epi8('-');
  const __m128i opener = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(back3, _mm_set1_epi8('<')),
                                                     _mm_cmpeq_epi8(back2, _mm_set1_epi8('!'))),
                                       _mm_cmpeq_epi8(here, dash));
  const __m128i closer =
      _mm_and_si128(_mm_cmpeq_epi8(back2, dash), _mm_cmpeq_epi8(here, _mm_set1_epi8('>')));
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(back1, dash), _mm_or_si128(opener, closer))));
}
#endif

// The portable scan: each place is tested against the four bytes ending there, 64 places at a
// time, so that the four events stored without a branch cover a dense page's usual one or two.
std::size_t findEventsPortable(const std::uint8_t* data, std::size_t k, std::size_t from,
                               std::size_t size, std::uint32_t* events, std::size_t capacity,
                               std::size_t& stored) {
  std::size_t count = stored;
#if defined(__SSE2__)
  for (; k + 64 <= size; k += 64) {
    if (capacity - count < 64) break;
    storeEvents(eventMask16(data + k) | std::uint64_t{eventMask16(data + k + 16)} << 16 |
                    std::uint64_t{eventMask16(data + k + 32)} << 32 |
                    std::uint64_t{eventMask16(data + k + 48)} << 48,
                k - from, events, count);
  }
  if (k + 64 <= size) {
    stored = count;
    return k;
  }
#endif
  stored = count;
  return findEventsByByte(data, k, from, size, events, capacity, stored);
}

#if defined(GRELMOTA_HAVE_AVX2_SCAN)
#define GRELMOTA_AVX2 __attribute__((target("avx2,bmi,popcnt")))

// The events ending at the thirty-two places data[0 .. 31], as bits.
GRELMOTA_AVX2 inline std::uint32_t eventMask32(const std::uint8_t* data) {
  const __m256i back3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data - 3));
  const __m256i back2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data - 2));
  const __m256i back1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data - 1));
  const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  const __m256i dash = _mm256_set1_epi8('-');
  const __m256i opener =
      _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(back3, _mm256_set1_epi8('<')),
                                        _mm256_cmpeq_epi8(back2, _mm256_set1_epi8('!'))),
                       _mm256_cmpeq_epi8(here, dash));
  const __m256i closer = _mm256_and_si256(_mm256_cmpeq_epi8(back2, dash),
                                          _mm256_cmpeq_epi8(here, _mm256_set1_epi8('>')));
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(
      _mm256_and_si256(_mm256_cmpeq_epi8(back1, dash), _mm256_or_si256(opener, closer))));
}

// storeEvents with the count taken at once.
GRELMOTA_AVX2 inline void storeEventsCounted(std::uint64_t mask, std::size_t k,
                                             std::uint32_t* events, std::size_t& count) {
  const auto offset = static_cast<std::uint32_t>(k);
  const auto found = static_cast<std::size_t>(std::popcount(mask));
  std::uint32_t* const out = events + count;
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = offset + static_cast<std::uint32_t>(std::countr_zero(mask));
    mask &= mask - 1;
  }
  for (std::size_t i = 4; i < found; ++i) {
    out[i] = offset + static_cast<std::uint32_t>(std::countr_zero(mask));
    mask &= mask - 1;
  }
  count += found;
}

// The same test, 64 places at a time.
GRELMOTA_AVX2 std::size_t findEventsAvx2(const std::uint8_t* data, std::size_t from,
                                         std::size_t size, std::uint32_t* events,
                                         std::size_t capacity, std::size_t& stored) {
  std::size_t k = from;
  std::size_t count = stored;
  for (; k + 64 <= size; k += 64) {
    if (capacity - count < 64) break;
    storeEventsCounted(eventMask32(data + k) | std::uint64_t{eventMask32(data + k + 32)} << 32,
                       k - from, events, count);
  }
  stored = count;
  if (k + 64 <= size) return k;
  return findEventsPortable(data, k, from, size, events, capacity, stored);
}
#endif

#if defined(GRELMOTA_HAVE_AVX2_SCAN)
// AVX2, BMI and POPCNT, and the system saving the vector registers (XCR0 holds the SSE and AVX
// state). A C library that has asked the processor at start already (glibc) is read, at no
// cost, and its tunables (glibc.cpu.hwcaps=-AVX2) then apply. Otherwise the processor itself
// is asked, at the first scan: the compiler's own feature table would be filled by a
// constructor at every start, with many more questions, each of which costs a trap into the
// hypervisor on a virtual machine.
bool processorHasAvx2() {
#if defined(GRELMOTA_HAVE_LIBRARY_CPU_FEATURES)
  return CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI1) && CPU_FEATURE_ACTIVE(POPCNT);
#else
  unsigned a = 0;
  unsigned b = 0;
  unsigned c = 0;
  unsigned d = 0;
  if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  const bool osSavesVectors = (c & bit_OSXSAVE) != 0;
  const bool avx = (c & bit_AVX) != 0;
  const bool popcnt = (c & bit_POPCNT) != 0;
  if (!osSavesVectors || !avx || !popcnt) return false;
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  if ((low & 6U) != 6U) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0 && (b & bit_BMI) != 0;
#endif
}
#endif

bool processorHas(ScanLevel level) {
  if (level == ScanLevel::portable) return true;
#if defined(GRELMOTA_HAVE_AVX2_SCAN)
  return processorHasAvx2();
#else
  return false;
#endif
}

ScanLevel& chosenLevel() {
  static ScanLevel level =
      std::getenv("GRELMOTA_PORTABLE_SCAN") == nullptr && processorHas(ScanLevel::avx2)
          ? ScanLevel::avx2
          : ScanLevel::portable;
  return level;
}

}  // namespace

ScanLevel scanLevel() {
  return chosenLevel();
}

bool setScanLevel(ScanLevel level) {
  if (!processorHas(level)) return false;
  chosenLevel() = level;
  return true;
}

std::size_t findEvents(const std::uint8_t* data, std::size_t from, std::size_t size,
                       std::span<std::uint32_t> events, std::size_t& count) {
  count = 0;
  size = std::min(size, from + kMaxStretch);
#if defined(GRELMOTA_HAVE_AVX2_SCAN)
  if (chosenLevel() == ScanLevel::avx2) {
    return findEventsAvx2(data, from, size, events.data(), events.size(), count);
  }
#endif
  return findEventsPortable(data, from, from, size, events.data(), events.size(), count);
}

}  // namespace grelmota
