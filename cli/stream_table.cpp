#include "stream_table.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "table.h"
#include "text_width.h"
#include "zelk_core.h"

namespace zelk {

namespace {

using Val = yyjson_val*;

constexpr char kNull[] = "NULL";
constexpr int kNoCap = 1 << 30;

std::string str(Val v) {
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}

int64_t num(Val v) { return number_value(v); }

struct Column {
  std::string heading;  // as printed
  std::string type;
  int cap = 0;  // widest a text may be (0: no limit)
  int width = 1;
  bool right = false;
};

// The text as the column's cap lets it show (numbers whole).
std::string capped(const std::string& text, int cap) {
  return fit_cell(text, cap > 0 && !is_number_text(text) ? cap : kNoCap);
}

// A cell as printed, before it meets its column's width: NULL (within the cap) and numbers are
// never cut further, their column widens; other texts are cut at the cap, then at the width.
struct Cell {
  std::string text;
  bool whole;
};

Cell cell_of(Val v, int cap) {
  const std::optional<std::string> t = cell_text(v);
  if (!t) return {capped(kNull, cap), true};
  return {capped(*t, cap), is_number_text(*t)};
}

class TablePrinter {
 public:
  TablePrinter(const Output& out, const LineMap* lines, int max_rows)
      : out_(out), lines_(lines), max_rows_(max_rows) {}

  bool errors_shown() const { return errors_shown_; }

  void on_event(Val e) {
    const std::string kind = str(yyjson_obj_get(e, "event"));
    if (kind == "columns") on_columns(yyjson_obj_get(e, "columns"));
    else if (kind == "rows") on_rows(yyjson_obj_get(e, "rows"));
    else if (kind == "result_end") on_result_end(e);
    else if (kind == "message") on_message(e);
    else if (kind == "batch_end") on_batch_end(e);
    write_out(out_, text_);
    text_.clear();
    // Said after what came before it, which is already written.
    if (!notes_.empty()) fputs(notes_.c_str(), stderr);
    notes_.clear();
  }

 private:
  void on_columns(Val columns) {
    cols_.clear();
    laid_out_ = false;
    open_ = true;
    shown_ = left_out_ = 0;
    footer_rows_ = -1;
    size_t i, max;
    Val c;
    yyjson_arr_foreach(columns, i, max, c) {
      Column col;
      col.type = str(yyjson_obj_get(c, "type"));
      col.cap = column_cap(col.type, out_.style);
      col.heading = capped(str(yyjson_obj_get(c, "name")), col.cap);
      col.right = is_numeric_type(col.type);
      cols_.push_back(std::move(col));
    }
  }

  // The widths, from the declared types and the first page (capped), then the headings.
  void lay_out(Val page) {
    std::vector<int> numbers(cols_.size(), 0), others(cols_.size(), 0);
    for (size_t c = 0; c < cols_.size(); ++c) {
      Column& col = cols_[c];
      col.width = std::max(1, display_width(col.heading));
      const int declared = declared_width(col.type);
      col.width = std::max(col.width, col.cap > 0 ? std::min(declared, col.cap) : declared);
    }
    size_t i, max;
    Val row;
    int64_t seen = 0;
    yyjson_arr_foreach(page, i, max, row) {
      if (max_rows_ > 0 && seen++ >= max_rows_) break;
      size_t j, jmax;
      Val v;
      yyjson_arr_foreach(row, j, jmax, v) {
        if (j >= cols_.size()) break;
        cols_[j].width = std::max(cols_[j].width, display_width(cell_of(v, cols_[j].cap).text));
        if (!yyjson_is_null(v)) (is_number(v) ? numbers[j] : others[j])++;
      }
    }
    // A type this side does not know is aligned by what its first values are.
    for (size_t c = 0; c < cols_.size(); ++c) cols_[c].right |= numbers[c] && !others[c];
    laid_out_ = true;
    if (out_.style.headers_every >= 0) headings();
  }

  void headings() {
    std::string line, rule;
    for (size_t c = 0; c < cols_.size(); ++c) {
      if (c) line += out_.style.separator, rule += out_.style.separator;
      const std::string& h = cols_[c].heading;
      line += h;
      if (!out_.style.trim) line.append(size_t(std::max(0, cols_[c].width - display_width(h))), ' ');
      rule.append(size_t(out_.style.trim ? std::max(1, display_width(h)) : cols_[c].width), '-');
    }
    end_line(line);
    text_ += rule + '\n';
  }

  void end_line(std::string& line) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text_ += line;
    text_ += '\n';
  }

  void on_rows(Val rows) {
    if (!laid_out_) lay_out(rows);
    size_t i, max;
    Val row;
    yyjson_arr_foreach(rows, i, max, row) {
      if (max_rows_ > 0 && shown_ >= max_rows_) {
        ++left_out_;
        continue;
      }
      const int every = out_.style.headers_every;
      if (every > 0 && shown_ > 0 && shown_ % every == 0) {
        text_ += '\n';
        headings();
      }
      std::string line;
      yyjson_arr_iter cells = yyjson_arr_iter_with(row);
      for (size_t c = 0; c < cols_.size(); ++c) {
        Column& col = cols_[c];
        Cell cell = cell_of(yyjson_arr_iter_next(&cells), col.cap);
        int w = display_width(cell.text);
        if (w > col.width) {
          // A number or NULL widens its column from here on; a text is cut to the column.
          if (cell.whole) col.width = w;
          else w = display_width(cell.text = fit_cell(cell.text, col.width));
        }
        if (c) line += out_.style.separator;
        const size_t gap = out_.style.trim ? 0 : size_t(col.width - w);
        if (col.right) line.append(gap, ' ');
        line += cell.text;
        if (!col.right) line.append(gap, ' ');
      }
      end_line(line);
      ++shown_;
    }
    open_ = true;
  }

  // A message while a result is open comes after its rows: a result's rows are never split by
  // messages, but db-lib reports a procedure's result as ended only once it has read past
  // what follows it.
  void on_message(Val e) {
    if (open_) footer(false);
    errors_shown_ |= console_message(e, lines_, text_);
  }

  void footer(bool truncated) {
    if (!laid_out_) lay_out(nullptr);
    text_ += "\n" + plural(shown_, "row affected", "rows affected");
    if (left_out_ > 0) text_ += "(more rows were left out: --max-rows sets the limit)\n";
    if (truncated) text_ += "(the result is incomplete: the connection ended inside it)\n";
    text_ += "\n";
    open_ = false;
    footer_rows_ = shown_ + left_out_;
  }

  void on_result_end(Val e) {
    const bool truncated = yyjson_is_true(yyjson_obj_get(e, "truncated"));
    if (open_ || truncated || footer_rows_ != shown_ + left_out_) footer(truncated);
    notes_ += cut_values_note(out_, e);
  }

  void on_batch_end(Val e) { row_counts(e, text_); }

  const Output& out_;
  const LineMap* lines_;
  const int max_rows_;
  std::vector<Column> cols_;
  bool laid_out_ = false;
  bool open_ = false;  // a result whose closing count is not printed yet
  int64_t shown_ = 0, left_out_ = 0;  // rows of the result printed, and past max_rows
  int64_t footer_rows_ = -1;          // the rows its closing count covered, once printed
  bool errors_shown_ = false;
  std::string text_;   // what the event prints
  std::string notes_;  // what it says on standard error
};

int32_t sink(void* context, const char* event, size_t length) {
  auto& printer = *static_cast<TablePrinter*>(context);
  yyjson_doc* d = read_keeping_numbers(event, length);
  if (d) printer.on_event(yyjson_doc_get_root(d));
  yyjson_doc_free(d);
  return output_failed() ? 1 : 0;  // a lost write stops the call: nothing more can be kept
}

}  // namespace

std::string cut_values_note(const Output& out, yyjson_val* result_end) {
  std::string note;
  size_t i, max;
  Val cut;
  yyjson_arr_foreach(yyjson_obj_get(result_end, "values_cut"), i, max, cut) {
    const int64_t n = num(yyjson_obj_get(cut, "count"));
    note += out.command + ": " + std::to_string(n) + (n == 1 ? " value" : " values") +
            " of column " + std::to_string(num(yyjson_obj_get(cut, "column"))) + " (" +
            str(yyjson_obj_get(cut, "name")) +
            ") cut to fit: zelk shows at most 65535 bytes of a text and 32766 bytes of a "
            "binary value\n";
  }
  return note;
}

char* stream_tables(const std::string& session, const std::string& sql, int timeout_s,
                    int max_rows, const Output& out, const LineMap* lines, bool* errors_shown) {
  TablePrinter printer(out, lines, max_rows);
  char* answer = zelk_core_session_stream(session.c_str(), sql.c_str(), timeout_s, sink, &printer);
  *errors_shown = printer.errors_shown();
  return answer;
}

}  // namespace zelk
