// The table form of every answer: result sets and row sets as aligned tables, server messages
// as a console shows them, and short lines for the one-value answers.
#include <yyjson.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "output.h"
#include "table.h"

namespace zelk {

namespace {

using Val = yyjson_val*;

// yyjson accepts null here, so lookups can be chained and a missing member comes out as null at
// the end.
Val get(Val obj, const char* key) { return yyjson_obj_get(obj, key); }

std::string str(Val v) { return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : ""; }

int64_t num(Val v) { return number_value(v); }

// The library's own message for a call stopped by request (number and severity 0).
bool is_cancel(Val m) {
  return num(get(m, "number")) == 0 && num(get(m, "severity")) == 0 &&
         str(get(m, "text")) == "cancelled by request";
}


// Columns from an array of {"name":...} objects (or of names), rows from an array of arrays.
// The library names a column the server left unnamed "?": its heading is empty, as in a console.
Table table_of(Val columns, Val rows, const TextStyle& style) {
  Table t;
  size_t i, max;
  Val c;
  yyjson_arr_foreach(columns, i, max, c) {
    std::string name = yyjson_is_str(c) ? str(c) : str(get(c, "name"));
    t.headings.push_back(name == "?" ? "" : name);
    t.caps.push_back(column_cap(str(get(c, "type")), style));
  }
  // Counts of numeric and of other non-null cells per column, which decide the alignment once the
  // rows are read.
  std::vector<int> numbers(t.headings.size(), 0), others(t.headings.size(), 0);
  Val row;
  yyjson_arr_foreach(rows, i, max, row) {
    std::vector<std::optional<std::string>> cells;
    size_t j, jmax;
    Val v;
    yyjson_arr_foreach(row, j, jmax, v) {
      cells.push_back(cell_text(v));
      if (j < numbers.size()) (is_number(v) ? numbers[j] : others[j]) += !yyjson_is_null(v);
    }
    t.rows.push_back(std::move(cells));
  }
  // Cells 1, NULL, 3 give two numbers and no others, so the column is aligned right. A column with
  // 1 and "x", or with nulls alone, is not.
  for (size_t k = 0; k < numbers.size(); ++k) t.right_aligned.push_back(numbers[k] && !others[k]);
  return t;
}

}  // namespace

yyjson_doc* read_keeping_numbers(const char* text, size_t length) {
  // Numbers stay as the text the answer held, so 1.10 keeps its zero and a long decimal loses no
  // digits. They are then raw values, which is_number and number_value have to accept beside
  // parsed ones.
  return yyjson_read(text, length, YYJSON_READ_NUMBER_AS_RAW);
}

bool is_number(Val v) { return yyjson_is_raw(v) || yyjson_is_num(v); }

int64_t number_value(Val v) {
  if (yyjson_is_int(v)) return yyjson_get_sint(v);
  if (!yyjson_is_raw(v)) return 0;
  // strtoll reports overflow through errno, which must be cleared first. Text that is not wholly
  // an integer fails the end test: "1.5" stops at the full stop and gives 0, as does a number
  // beyond 64 bits.
  errno = 0;
  char* end = nullptr;
  const long long n = strtoll(yyjson_get_raw(v), &end, 10);
  return errno == 0 && end && *end == '\0' ? n : 0;
}

std::optional<std::string> cell_text(Val v) {
  // No value is kept apart from an empty string, so the caller can tell the two apart.
  if (!v || yyjson_is_null(v)) return std::nullopt;
  if (yyjson_is_str(v)) return str(v);
  if (yyjson_is_raw(v)) return std::string(yyjson_get_raw(v), yyjson_get_len(v));
  if (yyjson_is_bool(v)) return std::string(yyjson_is_true(v) ? "1" : "0");
  size_t len = 0;
  // What is left, such as a nested array or object, is shown as its JSON text; the buffer has to
  // be freed here.
  char* s = yyjson_val_write(v, 0, &len);
  std::string out = s ? std::string(s, len) : "";
  free(s);
  return out;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return "(" + std::to_string(n) + " " + (n == 1 ? one : many) + ")\n";
}

std::string message_heading(int64_t number, int64_t severity, int64_t state,
                            const std::string& server, const std::string& procedure,
                            const std::string& line) {
  std::string h = "Msg " + std::to_string(number) + ", Level " + std::to_string(severity) +
                  ", State " + std::to_string(state);
  if (!server.empty()) h += ", Server " + server;
  if (!procedure.empty()) h += ", Procedure " + procedure;
  return h + ", Line " + line;
}

// Returns whether the message was an error, which lets render_answer avoid giving the same error
// again.
bool console_message(yyjson_val* m, const LineMap* lines, std::string& out) {
  if (str(get(m, "type")) != "error") {
    out += str(get(m, "text")) + "\n";
    return false;
  }
  // Tested before the heading is built, so a cancellation is not shown as "Msg 0, Level 0".
  if (is_cancel(m)) {
    out += "Query cancelled.\n";
    return true;
  }
  Val script_line = get(m, "script_line");
  // The line map is applied to script_line alone; a message with just "line" shows that number as
  // it is.
  const int64_t line = is_number(script_line) ? num(script_line) : num(get(m, "line"));
  std::string where = std::to_string(line);
  if (lines && is_number(script_line)) where = lines->describe(line);
  out += message_heading(num(get(m, "number")), num(get(m, "severity")), num(get(m, "state")),
                         str(get(m, "server")), str(get(m, "procedure")), where) +
         "\n" + str(get(m, "text")) + "\n";
  return true;
}

void row_counts(Val batch, std::string& out) {
  Val counts = get(batch, "row_counts");
  // An array, even an empty one, replaces rows_affected. Its zeros are printed as "(0 rows
  // affected)", while the single total below is printed only above zero.
  if (yyjson_is_arr(counts)) {
    size_t i, max;
    Val n;
    yyjson_arr_foreach(counts, i, max, n) out += plural(num(n), "row affected", "rows affected");
    return;
  }
  if (int64_t n = num(get(batch, "rows_affected")); n > 0)
    out += plural(n, "row affected", "rows affected");
}

namespace {

// The messages of a list, as console_message writes them. Returns true when it printed an error.
bool messages(Val list, std::string& out, const LineMap* lines) {
  bool error = false;
  size_t i, max;
  Val m;
  // |= makes the call for each message; || would stop printing after the first error.
  yyjson_arr_foreach(list, i, max, m) error |= console_message(m, lines, out);
  return error;
}

// Returns true when the server's errors were shown (the answer's "error" then repeats one).
bool query(Val root, const TextStyle& style, std::string& out, const LineMap* lines) {
  bool shown = false;
  size_t i, max;
  Val batch;
  yyjson_arr_foreach(get(root, "batches"), i, max, batch) {
    size_t j, jmax;
    Val rs;
    yyjson_arr_foreach(get(batch, "results"), j, jmax, rs) {
      const Table t = table_of(get(rs, "columns"), get(rs, "rows"), style);
      out += render_table(t, style) + "\n";
      // Counts the rows in the table, so a truncated set reports what was shown.
      out += plural(int64_t(t.rows.size()), "row affected", "rows affected");
      if (yyjson_is_true(get(rs, "truncated")))
        out += "(more rows were left out: --max-rows sets the limit)\n";
      out += "\n";
    }
    shown |= messages(get(batch, "messages"), out, lines);
    row_counts(batch, out);
  }
  shown |= messages(get(root, "messages"), out, lines);
  return shown;
}

void nodes(Val root, const TextStyle& style, std::string& out) {
  Table t;
  t.headings = {"kind", "name", "detail"};
  size_t i, max;
  Val n;
  yyjson_arr_foreach(get(root, "nodes"), i, max, n) {
    t.rows.push_back({str(get(n, "kind")), str(get(n, "label")), cell_text(get(n, "sub"))});
  }
  // An empty list from a successful call still prints its headings and "(0 nodes)"; after a
  // failure it prints nothing and leaves the error to stand alone.
  if (t.rows.empty() && !yyjson_is_true(get(root, "ok"))) return;
  out += render_table(t, style) + "\n" + plural(int64_t(t.rows.size()), "node", "nodes");
}

void connect_test(Val root, std::string& out) {
  const std::string ms = std::to_string(num(get(root, "elapsed_ms"))) + " ms";
  if (!yyjson_is_true(get(root, "ok"))) {
    out += "Connected: no (after " + ms + ")\n";
    return;
  }
  out += "Connected: yes (session " + std::to_string(num(get(root, "spid"))) + ", login took " +
         ms + ")\n";
  out += "Database:  " + str(get(root, "database")) + "\n";
  std::string version = str(get(root, "server_version"));
  std::string indented;
  // The version may run over several lines. Tabs are dropped, and each new line is indented by 11
  // spaces, the width of the "Server:" label with its padding, to line up with the first.
  for (char c : version) {
    if (c == '\t') continue;
    indented += c;
    if (c == '\n') indented += "           ";
  }
  out += "Server:    " + indented + "\n";
}

// Prints nothing on failure; render_answer then passes the error on.
void kill(Val root, std::string& out) {
  if (yyjson_is_true(get(root, "ok")))
    out += "Session " + std::to_string(num(get(root, "spid"))) + " ended (KILL took " +
           std::to_string(num(get(root, "elapsed_ms"))) + " ms)\n";
}

void script(Val root, const TextStyle& style, std::string& out) {
  if (!yyjson_is_true(get(root, "ok"))) return;
  Val props = get(root, "props");
  // The script itself, ready to run: nothing before it, a line end after it.
  if (yyjson_is_str(get(root, "sql"))) {
    out += str(get(root, "sql"));
    // A script that already ends in a line end gets no second one.
    if (!out.empty() && out.back() != '\n') out += "\n";
    return;
  }
  Table t;
  t.headings = {"property", "value"};
  size_t i, max;
  Val k, v;
  yyjson_obj_foreach(props, i, max, k, v) t.rows.push_back({str(k), cell_text(v)});
  out += str(get(root, "title")) + "\n\n" + render_table(t, style);
}

void grid(Val root, const TextStyle& style, std::string& out) {
  if (!yyjson_is_true(get(root, "ok"))) return;
  Table cols;
  cols.headings = {"column", "type", "nullable", "identity", "computed", "key"};
  std::vector<std::string> key;
  size_t i, max;
  Val v;
  yyjson_arr_foreach(get(root, "pk_columns"), i, max, v) key.push_back(str(v));
  yyjson_arr_foreach(get(root, "columns"), i, max, v) {
    const std::string name = str(get(v, "name"));
    std::string mark;
    // The number is the column's place in the key, which may differ from its place in the table:
    // with the key (OrderID, ProductID), ProductID is marked "PK 2".
    for (size_t k = 0; k < key.size(); ++k)
      if (key[k] == name) mark = "PK " + std::to_string(k + 1);
    auto yes = [&](const char* m) { return std::string(yyjson_is_true(get(v, m)) ? "yes" : ""); };
    cols.rows.push_back({name, str(get(v, "type")), yes("nullable"), yes("is_identity"),
                         yes("is_computed"), mark});
  }
  out += render_table(cols, style) + "\n";
  // The same columns array serves twice: described one per row above, and as the headings here.
  const Table rows = table_of(get(root, "columns"), get(root, "rows"), style);
  out += render_table(rows, style) + "\n" + plural(int64_t(rows.rows.size()), "row", "rows");
  if (Val reason = get(root, "read_only_reason"); yyjson_is_str(reason))
    out += "Read-only: " + str(reason) + "\n";
}

void apply(Val root, std::string& out) {
  const bool dry = yyjson_is_true(get(root, "dry_run"));
  size_t i, max;
  Val s;
  // Printed before the success test, so a failed run still shows the statements the answer lists.
  yyjson_arr_foreach(get(root, "statements"), i, max, s) out += str(s) + "\n";
  if (!yyjson_is_true(get(root, "ok"))) return;
  if (dry)
    out += plural(int64_t(yyjson_arr_size(get(root, "statements"))), "statement built",
                  "statements built") + "(dry run: nothing was run)\n";
  else
    out += plural(num(get(root, "rows_affected")), "row affected", "rows affected");
}

void row_set(Val root, const TextStyle& style, std::string& out) {
  // A failed answer that has columns is still drawn, with whatever rows came; without columns only
  // the error is left.
  if (!yyjson_is_true(get(root, "ok")) && yyjson_arr_size(get(root, "columns")) == 0) return;
  out += render_table(table_of(get(root, "columns"), get(root, "rows"), style), style) + "\n" +
         plural(num(get(root, "row_count")), "row", "rows");
}

void statement_run(Val root, std::string& out) {
  out += str(get(root, "sql")) + "\n";
  if (yyjson_is_true(get(root, "ok"))) out += "(done)\n";
}

}  // namespace

bool render_answer(const std::string& answer, const TextStyle& style, std::string* out,
                   std::string* err, const LineMap* lines) {
  yyjson_doc* d = read_keeping_numbers(answer.data(), answer.size());
  Val root = d ? yyjson_doc_get_root(d) : nullptr;
  // False tells the caller that nothing was rendered; here, because the text is not a JSON object
  // with an "ok" member.
  if (!yyjson_is_obj(root) || !get(root, "ok")) {
    yyjson_doc_free(d);
    return false;
  }
  // The order of the tests matters where answers share members: script answers may also hold "sql"
  // and a connection test holds "spid", so title and server_version are tried first. A member set
  // to null still counts as present, which lets a failed connection test be recognised.
  bool known = true, errors_shown = false;
  // Each answer is told by the member only it has.
  if (get(root, "batches"))
    errors_shown = query(root, style, *out, lines);
  else if (get(root, "nodes"))
    nodes(root, style, *out);
  else if (get(root, "server_version"))
    connect_test(root, *out);
  else if (get(root, "title"))
    script(root, style, *out);
  else if (get(root, "pk_columns"))
    grid(root, style, *out);
  else if (get(root, "statements"))
    apply(root, *out);
  else if (get(root, "row_count"))
    row_set(root, style, *out);
  else if (get(root, "sql"))
    statement_run(root, *out);
  else if (get(root, "spid"))
    kill(root, *out);
  else
    known = yyjson_obj_size(root) == 2 && get(root, "error");  // the error envelope
  // errors_shown is true when the server's errors are already in `out`; putting one in `err` as
  // well would give it twice.
  if (known && !errors_shown && !yyjson_is_true(get(root, "ok"))) {
    Val e = get(root, "error");
    *err = yyjson_is_str(e) ? str(e) : "the command failed";
  }
  yyjson_doc_free(d);
  return known;
}

}  // namespace zelk
