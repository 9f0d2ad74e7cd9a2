#include "stream_export.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "zelk_core.h"

namespace zelk {

namespace {

using Val = yyjson_val*;

std::string str(Val v) {
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "";
}


struct Export {
  const Output& out;
  const LineMap* lines;
  std::vector<std::string> names;
  int results = 0;
  bool error_shown = false;  // the answer's error then repeats one
};

void write_row(Export& x, const std::vector<std::optional<std::string>>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (x.out.format == Format::kCsv) {
      if (i) line += ',';
      line += cells[i] ? csv_field(*cells[i]) : x.out.null_text;
    } else {
      if (i) line += '\t';
      line += cells[i] ? tsv_field(*cells[i]) : x.out.null_text;
    }
  }
  line += x.out.format == Format::kCsv ? "\r\n" : "\n";
  write_out(x.out, line);
}

void on_columns(Export& x, Val event) {
  x.names.clear();
  size_t i, max;
  Val c;
  yyjson_arr_foreach(yyjson_obj_get(event, "columns"), i, max, c) {
    const std::string n = str(yyjson_obj_get(c, "name"));
    x.names.push_back(n == "?" ? "" : n);
  }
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
  if (x.results++ > 0) write_out(x.out, x.out.format == Format::kCsv ? "\r\n" : "\n");
  std::vector<std::optional<std::string>> heading(x.names.begin(), x.names.end());
  write_row(x, heading);
}

void on_rows(Export& x, Val event) {
  size_t i, max;
  Val row;
  yyjson_arr_foreach(yyjson_obj_get(event, "rows"), i, max, row) {
    if (x.out.format == Format::kJsonl) {
      yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
      yyjson_mut_val* obj = yyjson_mut_obj(d);
      yyjson_mut_doc_set_root(d, obj);
      size_t j, jmax;
      Val v;
      yyjson_arr_foreach(row, j, jmax, v) {
        const std::string& name = j < x.names.size() ? x.names[j] : std::string();
        yyjson_mut_obj_add(obj, yyjson_mut_strncpy(d, name.data(), name.size()),
                           yyjson_val_mut_copy(d, v));
      }
      char* s = yyjson_mut_write(d, YYJSON_WRITE_ALLOW_INVALID_UNICODE, nullptr);
      write_out(x.out, std::string(s ? s : "{}") + "\n");
      free(s);
      yyjson_mut_doc_free(d);
      continue;
    }
    std::vector<std::optional<std::string>> cells;
    size_t j, jmax;
    Val v;
    yyjson_arr_foreach(row, j, jmax, v) cells.push_back(cell_text(v));
    write_row(x, cells);
  }
}

// Messages in console form, on standard error: the data file stays clean.
void on_message(Export& x, Val m) {
  std::string text;
  const bool cancel = yyjson_get_sint(yyjson_obj_get(m, "number")) == 0 &&
                      str(yyjson_obj_get(m, "text")) == "cancelled by request";
  if (cancel) {
    x.error_shown = true;
    text = "Query cancelled.\n";
  } else {
    if (str(yyjson_obj_get(m, "type")) == "error") {
      x.error_shown = true;
      Val sl = yyjson_obj_get(m, "script_line");
      const int64_t line = yyjson_is_int(sl) ? yyjson_get_sint(sl) : yyjson_get_sint(yyjson_obj_get(m, "line"));
      text = message_heading(yyjson_get_sint(yyjson_obj_get(m, "number")),
                             yyjson_get_sint(yyjson_obj_get(m, "severity")),
                             yyjson_get_sint(yyjson_obj_get(m, "state")),
                             str(yyjson_obj_get(m, "server")), str(yyjson_obj_get(m, "procedure")),
                             x.lines && yyjson_is_int(sl) ? x.lines->describe(line)
                                                          : std::to_string(line)) +
             "\n";
    }
    text += str(yyjson_obj_get(m, "text")) + "\n";
  }
  // Rows written before the message reach the file first, where both share one.
  if (!x.out.flush_each) fflush(x.out.out);
  fputs(text.c_str(), stderr);
}

int32_t sink(void* context, const char* event, size_t length) {
  Export& x = *static_cast<Export*>(context);
  yyjson_doc* d = yyjson_read(event, length, 0);
  Val e = d ? yyjson_doc_get_root(d) : nullptr;
  const std::string kind = str(yyjson_obj_get(e, "event"));
  if (kind == "columns") on_columns(x, e);
  else if (kind == "rows") on_rows(x, e);
  else if (kind == "message") on_message(x, e);
  yyjson_doc_free(d);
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
                   const Output& out, const LineMap* lines, bool* errors_shown) {
  Export x{out, lines, {}, 0};
  char* answer = zelk_core_session_stream(session.c_str(), sql.c_str(), timeout_s, sink, &x);
  *errors_shown = x.error_shown;
  return answer;
}

}  // namespace zelk
