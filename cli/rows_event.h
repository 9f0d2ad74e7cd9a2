// The rows of a streamed "rows" event written as csv, tsv or jsonl straight from the event's
// bytes: the event is the library's own minified JSON, so one pass over it reads each cell,
// unescapes its string in place and writes the field, with no document and no allocation per
// cell. Numbers are written with the digits the library sent (a decimal keeps its scale).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace zelk {

enum class RowsForm { kCsv, kTsv, kJsonl };

// How a result's rows are written: the form, what csv and tsv write for NULL, and for jsonl
// the text before each cell (`{"name":` for the first, `,"name":` for the others).
struct RowsLayout {
  RowsForm form = RowsForm::kCsv;
  std::string null_text;
  std::vector<std::string> keys;
  size_t columns = 0;    // a row with more cells is malformed
  size_t row_slack = 0;  // bytes a row's line may take beyond the event bytes it comes from
};

// The layout of a result with these column names (jsonl's keys escaped as JSON strings).
RowsLayout rows_layout(RowsForm form, const std::string& null_text,
                       const std::vector<std::string>& names);

// A growing output buffer that the writer fills through raw pointers.
class RowsBuffer {
 public:
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  void resize(size_t n) { size_ = n; }  // n <= size(): the bytes after n are dropped
  void append(const char* s, size_t n);
  // Room for n more bytes at end(); the bytes written there are kept with commit().
  char* reserve(size_t n);
  char* end() { return data_.get() + size_; }
  void commit(char* new_end) { size_ = size_t(new_end - data_.get()); }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0, capacity_ = 0;
};

// Reads the rows of one event: `{"event":"rows",...,"rows":[[...],...]}`. For each row, appends
// its line to `out` and then calls `after_row(out)` (which may write the buffer out and clear
// it). Returns false, with nothing said, when the event is not a rows event of that shape.
template <typename AfterRow>
bool write_rows_event(const char* event, size_t length, const RowsLayout& layout,
                      RowsBuffer* out, AfterRow after_row);

// Whether the event is a "rows" event (by its opening bytes).
bool is_rows_event(const char* event, size_t length);

// The parts behind write_rows_event: where the rows array starts (null when the event has
// none), and one row read from `p` (at its '[') up to `end`: the position after its ']', or
// null when the row is malformed.
const char* rows_start(const char* event, size_t length);
const char* write_row(const char* p, const char* end, const RowsLayout& layout, RowsBuffer* out);

template <typename AfterRow>
bool write_rows_event(const char* event, size_t length, const RowsLayout& layout,
                      RowsBuffer* out, AfterRow after_row) {
  const char* p = rows_start(event, length);
  const char* end = event + length;
  if (!p) return false;
  if (*p == ']') return end - p == 2 && p[1] == '}';
  for (;;) {
    p = write_row(p, end, layout, out);
    if (!p || p == end) return false;
    after_row(out);
    if (*p == ',') {
      ++p;
      continue;
    }
    return *p == ']' && end - p == 2 && p[1] == '}';
  }
}

}  // namespace zelk
