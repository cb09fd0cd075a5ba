// Fast searches for the places where the comment filter must look byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace grelmota {

// The first k >= from at which data[k..] begins "<!--", or begins a prefix of it that reaches
// the end of the data; `size` when there is none.
std::size_t findOpener(const std::uint8_t* data, std::size_t from, std::size_t size);

// The first k >= from at which data[k..] begins "--", or is a "-" at the end of the data;
// `size` when there is none.
std::size_t findDashPair(const std::uint8_t* data, std::size_t from, std::size_t size);

}  // namespace grelmota
