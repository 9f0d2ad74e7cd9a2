// Display width of UTF-8 text on a terminal, and cutting text to a width.
#pragma once

#include <string>
#include <string_view>

namespace zelk {

// Columns a code point takes: 0 for combining marks and zero-width characters, 2 for East Asian
// wide and full-width characters and emoji, 1 otherwise.
int codepoint_width(char32_t c);

// Columns the text takes; a byte that does not begin a valid UTF-8 sequence counts as one.
int display_width(std::string_view utf8);

// The text as one table cell: control characters become spaces, and text wider than
// `max_width` is cut at a whole character and ends with "…" (the result is at most max_width
// columns wide).
std::string fit_cell(std::string_view utf8, int max_width);

}  // namespace zelk
