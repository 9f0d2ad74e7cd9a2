#include "stream_export.h"

#include <yyjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rows_event.h"
#include "stream_table.h"
#include "zelk_core.h"

namespace zelk {

namespace {

using Val = yyjson_val*;

std::string str(Val v) {
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}

// A rows event's lines are written out whenever this much has gathered, so that a page of
// many wide jsonl rows needs no buffer of its own size.
constexpr size_t kWriteBytes = size_t(1) << 20;

// Results written by this run, every batch of it: each after the first is set apart by an
// empty line, so that its heading is not read as a row of the one before.
int g_results_written = 0;

struct Export {
  const Output& out;
  const LineMap* lines;
  int max_rows;       // > 0: rows written per result at most (--max-rows)
  RowsLayout layout;  // the current result's
  RowsBuffer buffer;  // reused for every event
  int64_t written = 0;  // rows of the current result written
  bool error_shown = false;  // the answer's error then repeats one
  bool unreadable = false;   // an event could not be read: the call stops
};

void write_buffer(Export& x) {
  write_out(x.out, x.buffer.data(), x.buffer.size());
  x.buffer.clear();
}

RowsForm rows_form(Format f) {
  return f == Format::kCsv ? RowsForm::kCsv : f == Format::kTsv ? RowsForm::kTsv : RowsForm::kJsonl;
}

void on_columns(Export& x, Val event) {
  std::vector<std::string> names;
  size_t i, max;
  Val c;
  yyjson_arr_foreach(yyjson_obj_get(event, "columns"), i, max, c) {
    const std::string n = str(yyjson_obj_get(c, "name"));
    names.push_back(n == "?" ? "" : n);
  }
  x.layout = rows_layout(rows_form(x.out.format), x.out.null_text, names);
  x.written = 0;
  if (x.out.format == Format::kJsonl) {
    // A result's rows follow a line naming its columns.
    yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* root = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, root);
    yyjson_mut_obj_add_val(d, root, "columns", yyjson_val_mut_copy(d, yyjson_obj_get(event, "columns")));
    char* s = yyjson_mut_write(d, 0, nullptr);
    write_out(x.out, std::string(s ? s : "{}") + "\n");
    free(s);
    yyjson_mut_doc_free(d);
    return;
  }
  const bool csv = x.out.format == Format::kCsv;
  std::string heading = g_results_written++ > 0 ? (csv ? "\r\n" : "\n") : "";
  for (size_t k = 0; k < names.size(); ++k) {
    if (k) heading += csv ? ',' : '\t';
    heading += csv ? csv_field(names[k]) : tsv_field(names[k]);
  }
  heading += csv ? "\r\n" : "\n";
  write_out(x.out, heading);
}

// Read straight from the event's bytes (rows_event.h); an event of another shape stops the
// call, since no row after it could be trusted to line up.
void on_rows(Export& x, const char* event, size_t length) {
  const int64_t cap = x.max_rows > 0 ? x.max_rows : INT64_MAX;
  if (x.written >= cap) return;  // left out: the result's end counts them
  size_t kept = x.buffer.size();  // the buffer's size after the last row kept
  const bool read = write_rows_event(event, length, x.layout, &x.buffer, [&](RowsBuffer* b) {
    if (x.written >= cap) {
      b->resize(kept);
      return;
    }
    ++x.written;
    if (b->size() >= kWriteBytes) write_buffer(x);
    kept = b->size();
  });
  write_buffer(x);
  if (!read) {
    fprintf(stderr, "%s: the library sent rows that could not be read\n", x.out.command.c_str());
    x.error_shown = x.unreadable = true;
  }
}

// Rows left out by --max-rows and values cut to the library's per-value caps: said on
// standard error, so that a file that lacks them is not taken for the whole data.
void on_result_end(Export& x, Val event) {
  if (!x.out.flush_each) fflush(x.out.out);
  const int64_t left_out = yyjson_get_sint(yyjson_obj_get(event, "rows")) - x.written;
  if (left_out > 0) {
    fprintf(stderr, "%s: %lld more row%s left out: --max-rows sets the limit\n",
            x.out.command.c_str(), static_cast<long long>(left_out), left_out == 1 ? " was" : "s were");
  }
  fputs(cut_values_note(x.out, event).c_str(), stderr);
}

// Messages in console form, on standard error: the data file stays clean.
void on_message(Export& x, Val m) {
  std::string text;
  if (console_message(m, x.lines, text)) x.error_shown = true;
  // Rows written before the message reach the file first, where both share one.
  if (!x.out.flush_each) fflush(x.out.out);
  fputs(text.c_str(), stderr);
}

bool starts_with(const char* event, size_t length, const char* opening) {
  const size_t n = strlen(opening);
  return length >= n && memcmp(event, opening, n) == 0;
}

int32_t sink(void* context, const char* event, size_t length) {
  Export& x = *static_cast<Export*>(context);
  if (is_rows_event(event, length)) {
    on_rows(x, event, length);
    return output_failed() || x.unreadable ? 1 : 0;
  }
  // The rest are few: read as documents. Batches' ends need nothing here, nor do results' ends
  // unless values were cut or rows may have been left out.
  const bool columns = starts_with(event, length, "{\"event\":\"columns\"");
  const bool message = !columns && starts_with(event, length, "{\"event\":\"message\"");
  const bool end = !columns && !message && starts_with(event, length, "{\"event\":\"result_end\"") &&
                   (x.max_rows > 0 || memmem(event, length, "\"values_cut\"", 12));
  if (columns || message || end) {
    yyjson_doc* d = yyjson_read(event, length, 0);
    Val e = d ? yyjson_doc_get_root(d) : nullptr;
    if (columns) on_columns(x, e);
    else if (message) on_message(x, e);
    else on_result_end(x, e);
    yyjson_doc_free(d);
  }
  return output_failed() ? 1 : 0;  // a lost write stops the call: nothing more can be kept
}

}  // namespace

std::string csv_field(const std::string& t) {
  if (!t.empty() && t.find_first_of(",\"\r\n") == std::string::npos) return t;
  std::string out = "\"";
  for (char c : t) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string tsv_field(const std::string& t) {
  std::string out;
  for (char c : t) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

char* stream_batch(const std::string& session, const std::string& sql, int timeout_s,
                   int max_rows, const Output& out, const LineMap* lines, bool* errors_shown) {
  Export x{out, lines, max_rows, {}, {}};
  char* answer = zelk_core_session_stream(session.c_str(), sql.c_str(), timeout_s, sink, &x);
  *errors_shown = x.error_shown;
  return answer;
}

}  // namespace zelk
