// The interpreter's texts are UTF-8; the system's calls take UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace grelmota::command::windows {

// Invalid sequences become U+FFFD, so such a name names no existing file.
[[nodiscard]] std::wstring toWide(std::string_view text);
[[nodiscard]] std::string toUtf8(std::wstring_view text);

}  // namespace grelmota::command::windows
