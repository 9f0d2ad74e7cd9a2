// Reading SQL and JSON texts from files and standard input as UTF-8.
#pragma once

#include <string>

namespace zelk {

// Bytes as UTF-8 text: a UTF-8 byte-order mark is dropped; UTF-16 with a byte-order mark
// (little or big endian) is converted; anything else must be valid UTF-8. A NUL character is
// refused too, since the library takes NUL-terminated texts and would silently run less than
// the file holds. Returns false with the reason in `error`.
bool decode_text(const std::string& bytes, std::string* utf8, std::string* error);

// The whole file ("-" is standard input), decoded as above. Throws UsageError naming the file.
std::string read_text_file(const std::string& path);

}  // namespace zelk
