#include "table.h"

#include <algorithm>

#include "text_width.h"

namespace zelk {

namespace {

constexpr char kNull[] = "NULL";

void pad(std::string& line, int n) { line.append(n > 0 ? size_t(n) : 0, ' '); }

void trim_right(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

}  // namespace

std::string render_table(const Table& t, int max_width) {
  max_width = std::max(max_width, 1);
  const size_t ncols = t.headings.size();
  std::vector<std::vector<std::string>> cells;  // fitted texts, headings first
  cells.reserve(t.rows.size() + 1);
  std::vector<int> width(ncols, 1);
  auto add = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> line;
    for (size_t c = 0; c < ncols; ++c) {
      line.push_back(fit_cell(c < texts.size() ? texts[c] : "", max_width));
      width[c] = std::max(width[c], display_width(line.back()));
    }
    cells.push_back(std::move(line));
  };
  add(t.headings);
  for (const auto& row : t.rows) {
    std::vector<std::string> texts;
    for (const auto& v : row) texts.push_back(v ? *v : kNull);
    add(texts);
  }

  std::string out;
  auto emit = [&](const std::vector<std::string>& line, bool heading) {
    std::string text;
    for (size_t c = 0; c < ncols; ++c) {
      if (c) text += ' ';
      const int gap = width[c] - display_width(line[c]);
      const bool right = !heading && c < t.right_aligned.size() && t.right_aligned[c];
      if (right) pad(text, gap);
      text += line[c];
      if (!right) pad(text, gap);
    }
    trim_right(text);
    out += text;
    out += '\n';
  };
  emit(cells[0], true);
  std::string rule;
  for (size_t c = 0; c < ncols; ++c) {
    if (c) rule += ' ';
    rule.append(size_t(width[c]), '-');
  }
  out += rule + '\n';
  for (size_t r = 1; r < cells.size(); ++r) emit(cells[r], false);
  return out;
}

}  // namespace zelk
