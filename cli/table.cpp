/*
 * Lays out a result set as aligned console text, and works out from a SQL type's name how its
 * column is capped, sized and aligned. render_table goes in two passes: it first fits every
 * heading and cell and notes each column's greatest width, then prints, because padding needs the
 * final widths. It never looks at SQL types itself, so caps and alignment must already be in the
 * Table it is given.
 */
#include "table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text_width.h"

namespace zelk {

namespace {

constexpr char kNull[] = "NULL";

void pad(std::string& line, int n) { line.append(n > 0 ? size_t(n) : 0, ' '); }

void trim_right(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

// A negative option falls back to max_width, while 0 passes through as no limit: with
// variable_width 0 and max_width 40, varchar(50) gets 0 and int gets 40.
int column_cap(const std::string& type, const TextStyle& style) {
  auto pick = [&](int option) { return option < 0 ? style.max_width : option; };
  // char(n), nchar(n), binary(n): fixed length; the other character and binary types vary.
  if (starts_with(type, "char") || starts_with(type, "nchar") || starts_with(type, "binary"))
    return pick(style.fixed_width);
  if (starts_with(type, "varchar") || starts_with(type, "nvarchar") ||
      starts_with(type, "varbinary") || type == "text" || type == "ntext" || type == "xml" ||
      type == "image" || type == "sql_variant")
    return pick(style.variable_width);
  return style.max_width;
}

namespace {

// n of "name(n)", or -1 when the type is not written that way.
int size_in(const std::string& type, const char* name) {
  const size_t len = strlen(name);
  if (type.compare(0, len, name) != 0 || type.size() < len + 3 || type[len] != '(' ||
      type.back() != ')')
    return -1;
  const std::string digits = type.substr(len + 1, type.size() - len - 2);
  // Only one to five digits pass, so a size such as max gives -1 and atoi cannot overflow.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return atoi(digits.c_str());
}

// Digits after the seconds' point: n of time(n) and its kind, 7 when not written.
int fraction_width(const std::string& type, const char* name) {
  if (type == name) return 8;  // 7 digits and the point
  const int n = size_in(type, name);
  // time(3) gives 4, the point and three digits; time(0) gives 0, as it has no point; -1 sends
  // declared_width on to its next type.
  return n < 0 ? -1 : n > 0 ? n + 1 : 0;
}

}  // namespace

int declared_width(const std::string& type) {
  for (const char* fixed : {"char", "nchar"})
    if (const int n = size_in(type, fixed); n > 0) return n;
  // Two characters for 0x, then two per byte: binary(16) takes 34.
  if (const int n = size_in(type, "binary"); n > 0) return 2 + 2 * n;
  if (type == "date") return 10;
  if (type == "smalldatetime") return 19;
  if (type == "datetime") return 23;
  if (type == "uniqueidentifier") return 36;
  if (const int f = fraction_width(type, "time"); f >= 0) return 8 + f;
  if (const int f = fraction_width(type, "datetime2"); f >= 0) return 19 + f;
  // The 25 is 19 for date and time to the second plus 6 for an offset such as +05:30, so
  // datetimeoffset(7) takes 33.
  if (const int f = fraction_width(type, "datetimeoffset"); f >= 0) return 25 + f;
  return 0;
}

bool is_numeric_type(const std::string& type) {
  for (const char* t : {"tinyint", "smallint", "int", "bigint", "money", "smallmoney", "float",
                        "real"})
    if (type == t) return true;
  return starts_with(type, "decimal(") || starts_with(type, "numeric(") ||
         starts_with(type, "float(");
}

// One scan from the left, accepted only when it reaches the end: -12.50, .5 and 1e5 pass, while
// 2024-01-05 stops at its first dash and fails. A lone sign or point has no digit and fails too.
bool is_number_text(const std::string& t) {
  size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  size_t digits = 0;
  while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exp = 0;
    while (i < t.size() && isdigit(static_cast<unsigned char>(t[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == t.size();
}

std::string render_table(const Table& t, const TextStyle& style) {
  const size_t ncols = t.headings.size();
  std::vector<std::vector<std::string>> cells;  // fitted texts, headings first
  cells.reserve(t.rows.size() + 1);
  // Starting at 1 gives a column with an empty heading and empty cells a dash in the rule.
  std::vector<int> width(ncols, 1);
  auto add = [&](const std::vector<std::string>& texts) {
    std::vector<std::string> line;
    // The headings set the column count: a short row is filled with empty cells, and cells beyond
    // the last heading are not printed.
    for (size_t c = 0; c < ncols; ++c) {
      const std::string& text = c < texts.size() ? texts[c] : std::string();
      const int cap = c < t.caps.size() ? t.caps[c] : style.max_width;
      // A cut number could read as a different value, so numbers skip the cap. They and uncapped
      // cells still pass through fit_cell, because it turns line breaks into spaces that would
      // otherwise split the row.
      line.push_back(cap > 0 && !is_number_text(text) ? fit_cell(text, cap) : fit_cell(text, 1 << 30));
      width[c] = std::max(width[c], display_width(line.back()));
    }
    cells.push_back(std::move(line));
  };
  // Headings must be added first: the printing below takes them from cells[0] and the rows from
  // index 1 on.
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
      if (c) text += style.separator;
      // Counted in terminal columns, not bytes, so accented and wide characters still line up.
      const int gap = style.trim ? 0 : width[c] - display_width(line[c]);
      const bool right = !heading && c < t.right_aligned.size() && t.right_aligned[c];
      if (right) pad(text, gap);
      text += line[c];
      if (!right) pad(text, gap);
    }
    trim_right(text);
    out += text;
    out += '\n';
  };
  auto headings = [&] {
    emit(cells[0], true);
    std::string rule;
    for (size_t c = 0; c < ncols; ++c) {
      if (c) rule += style.separator;
      rule.append(size_t(style.trim ? std::max(1, display_width(cells[0][c])) : width[c]), '-');
    }
    out += rule + '\n';
  };
  if (style.headers_every >= 0) headings();
  for (size_t r = 1; r < cells.size(); ++r) {
    // The r > 1 test keeps the headings from printing twice at the top, as (r - 1) is 0 for the
    // first row. With headers_every 2 they return before rows 3 and 5, and never after the last
    // row.
    if (style.headers_every > 0 && r > 1 && (r - 1) % size_t(style.headers_every) == 0) {
      out += '\n';
      headings();
    }
    emit(cells[r], false);
  }
  return out;
}

}  // namespace zelk
