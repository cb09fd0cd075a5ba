/*
 * Converts text between UTF-8 and UTF-16 in both directions, and from code page 437 to UTF-16,
 * with malformed UTF-8 replaced rather than reported as an error. Going to UTF-16, a decoder takes
 * one character at a time and moves the caller's index along; going back, surrogate pairs are
 * joined in the encoding loop itself. Nothing is kept between calls.
 */
#include "windows_text.h"

#include <cstdint>

namespace grelmota {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes one character at `text[i]`, moving `i` past it.
char32_t decodeUtf8(std::string_view text, std::size_t& i) {
  // The lead byte is consumed before any check, so the loop in toUtf16 advances even on malformed
  // input.
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  int length = 0;
  char32_t code = 0;
  // The smallest code that needs this length; C0 80 gives 0, below 0x80, and is refused as
  // overlong.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, code = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, code = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, code = lead & 0x07, least = 0x10000;
  } else {
    return kReplacement;
  }
  const std::size_t start = i;
  for (int k = 0; k < length; ++k) {
    if (i >= text.size() || !isContinuation(static_cast<unsigned char>(text[i]))) {
      // Stepping back to just after the lead byte has the next bytes decoded afresh: 0xE2 followed
      // by 'A' gives U+FFFD and then 'A'.
      i = start;
      return kReplacement;
    }
    code = code << 6 | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  if (code < least || code > 0x10FFFF) {
    i = start;
    return kReplacement;
  }
  return code;
}

}  // namespace

std::wstring toUtf16(std::string_view utf8) {
  std::wstring wide;
  wide.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t code = decodeUtf8(utf8, i);
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600 after the subtraction: its upper bits 0x3D give D83D, its lower ten
      // bits 0x200 give DE00.
      wide += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code);
    }
  }
  return wide;
}

std::string toUtf8(std::wstring_view utf16) {
  std::string narrow;
  narrow.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t code = static_cast<char16_t>(utf16[i]);
    // A high surrogate without a low one after it keeps its own value and takes the three-byte
    // branch below.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < utf16.size()) {
      const char32_t low = static_cast<char16_t>(utf16[i + 1]);
      if (low >= 0xDC00 && low < 0xE000) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (code < 0x80) {
      narrow += static_cast<char>(code);
    } else if (code < 0x800) {
      narrow += static_cast<char>(0xC0 | code >> 6);
      narrow += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      narrow += static_cast<char>(0xE0 | code >> 12);
      narrow += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      narrow += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      narrow += static_cast<char>(0xF0 | code >> 18);
      narrow += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      narrow += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      narrow += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return narrow;
}

std::wstring fromCodePage437(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text)
    wide += static_cast<wchar_t>(fromCodePage437(static_cast<unsigned char>(c)));
  return wide;
}

}  // namespace grelmota
