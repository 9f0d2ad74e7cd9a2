// Text conversions between the wire forms (UTF-16LE, code page 1252) and UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zts {

// UTF-8 to UTF-16LE bytes; invalid sequences become U+FFFD.
std::string utf8_to_utf16le(const std::string& s);
// UTF-16LE bytes to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(const uint8_t* p, size_t nbytes);
// UTF-8 to code page 1252 (the code page of the server's default collation); characters
// outside it become '?', as the server converts them.
std::string utf8_to_cp1252(const std::string& s);
// Number of UTF-16 code units of a UTF-8 text.
size_t utf16_units(const std::string& s);

}  // namespace zts
