// The character set of the program's report texts, for the systems that show them in Unicode.
#pragma once

namespace grelmota {

// The Unicode code point of one byte of code page 437.
char16_t fromCodePage437(unsigned char byte);

}  // namespace grelmota
