// Text between the program, which speaks bytes (UTF-8 names, code-page-437 reports), and
// Windows, which speaks UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "platform/code_page_437.h"

namespace grelmota {

// UTF-8 to UTF-16. A lone surrogate encoded as three bytes (as `toUtf8` writes it) comes back
// as itself, so that every name the system gave round-trips; any other byte that is not
// well-formed UTF-8 becomes U+FFFD.
std::wstring toUtf16(std::string_view utf8);

// UTF-16 to UTF-8; a lone surrogate, which Windows allows in names, is encoded like any other
// code unit of the basic plane.
std::string toUtf8(std::wstring_view utf16);

// A text in code page 437 as UTF-16.
std::wstring fromCodePage437(std::string_view text);

}  // namespace grelmota
