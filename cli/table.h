// Aligned text tables, the way a console prints a result set.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelk {

struct Table {
  std::vector<std::string> headings;
  std::vector<bool> right_aligned;                     // per column; numbers read better right
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt prints as NULL
  // Per column, the widest its cells may be (0: no limit); a column without an entry takes the
  // style's max_width.
  std::vector<int> caps;
};

// How tables are laid out: the text output options.
struct TextStyle {
  int max_width = 40;          // --max-width: widest column, in terminal columns
  int variable_width = -1;     // -y: cap of variable-length character and binary columns
  int fixed_width = -1;        // -Y: cap of fixed-length ones (-1: max_width; 0: no cap)
  std::string separator = " "; // -s
  bool trim = false;           // -W: no padding, so no trailing spaces in any column
  int headers_every = 0;       // -h: 0 headings once; N > 0 again after every N rows; -1 none
};

// The cap of a column of the given SQL type name under the style (0: no limit).
int column_cap(const std::string& type, const TextStyle& style);

// The width every value of a fixed-size type takes, from its declaration: char(n), nchar(n)
// and binary(n) (as 0x and two digits a byte), dates, times and uniqueidentifier in the
// library's ISO texts; 0 for the types whose values vary in width.
int declared_width(const std::string& type);

// True for the types whose values are numbers (integers, decimals, money, floats): their
// column is aligned right.
bool is_numeric_type(const std::string& type);

// True for the text of a number (digits, sign, decimal point, exponent): such a cell is never
// cut, its column widens instead.
bool is_number_text(const std::string& text);

// Headings, a rule of dashes under each, then the rows; columns apart by the separator, each
// as wide as its widest cell up to its cap (wider cells end with "…"). No trailing blanks.
std::string render_table(const Table& t, const TextStyle& style);
inline std::string render_table(const Table& t, int max_width) {
  TextStyle s;
  s.max_width = max_width;
  return render_table(t, s);
}

}  // namespace zelk
