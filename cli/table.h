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
};

// Headings, a rule of dashes under each, then the rows; columns one space apart, each as wide
// as its widest cell up to `max_width` columns (wider cells end with "…"). No trailing blanks.
std::string render_table(const Table& t, int max_width);

}  // namespace zelk
