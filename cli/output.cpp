/*
 * Turns the parsed options into an Output and carries the later writes through it. read_output
 * checks the options and opens the file; emit_answer passes the library's text to
 * emit_answer_text, which prints a table or JSON through write_out. All writes share one
 * process-wide failure flag: the first failure is reported, later writes are dropped, and
 * finish_output returns the result. plain_error rewords connection failures and needs
 * set_connection_label to have run first to name the server.
 */
#include "output.h"

#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zelk_core.h"

namespace zelk {

const std::vector<OptionDef>& output_options() {
  static const std::vector<OptionDef> kOptions = {
      {nullptr, "--format", "table|json|csv|tsv|jsonl",
       "table: aligned tables and console messages (the default, also into pipes and files); "
       "json: the library's answer as it is; csv (RFC 4180, a heading row), tsv, jsonl (an "
       "object per row): written as the rows arrive, messages on standard error (query)"},
      {nullptr, "--null", "TEXT", "how csv and tsv write NULL (default: an empty field)"},
      {nullptr, "--pretty", nullptr, "indent the JSON"},
      {nullptr, "--max-width", "N",
       "widest table column, 1 to 100000 (default 40); longer texts end with … (numbers are "
       "never cut)"},
      {"-y", "--variable-width", "N",
       "widest column of variable-length types (varchar, nvarchar, varbinary, xml), 0 to 100000; "
       "0: no limit (default: --max-width)"},
      {"-Y", "--fixed-width", "N",
       "widest column of fixed-length types (char, nchar, binary), 0 to 100000; 0: no limit"},
      {"-s", "--separator", "SEP", "text between table columns (default one space)"},
      {"-W", "--trim", nullptr, "no padding: no trailing spaces in any column"},
      {"-h", "--headers", "N",
       "print the headings again after every N rows; -1: no headings (default: once)"},
      {"-o", "--output", "FILE", "write the output to FILE instead of standard output"},
  };
  return kOptions;
}

std::string LineMap::describe(int64_t line) const {
  const int64_t i = offset + line - 1;
  if (i < 0 || lines.empty()) return std::to_string(line);
  // A line past the batch's last (a statement's line counted by the server) goes on from it.
  const Origin& o = lines[size_t(std::min<int64_t>(i, int64_t(lines.size()) - 1))];
  const int64_t n = o.line + std::max<int64_t>(0, i - (int64_t(lines.size()) - 1));
  return o.file.empty() ? std::to_string(n) : std::to_string(n) + " (" + o.file + ")";
}

Output read_output(const ParsedArgs& args, const std::string& command) {
  Output o;
  o.command = command;
  if (const std::string* w = args.last("--max-width"))
    o.style.max_width = int(parse_number(*w, 1, 100000, "--max-width"));
  if (const std::string* y = args.last("--variable-width"))
    o.style.variable_width = int(parse_number(*y, 0, 100000, "-y"));
  if (const std::string* y = args.last("--fixed-width"))
    o.style.fixed_width = int(parse_number(*y, 0, 100000, "-Y"));
  if (const std::string* s = args.last("--separator")) {
    if (s->empty()) throw UsageError("-s: the separator is empty");
    o.style.separator = *s;
  }
  o.style.trim = args.has("--trim");
  if (const std::string* h = args.last("--headers")) {
    o.style.headers_every = int(parse_number(*h, -1, 2147483647, "-h"));
    if (o.style.headers_every == 0)
      throw UsageError("-h: 0 is not a number of rows (-1 for no headings, or 1 and up)");
  }
  if (const std::string* f = args.last("--format")) {
    if (*f == "table")
      o.format = Format::kTable;
    else if (*f == "json")
      o.format = Format::kJson;
    else if (*f == "csv")
      o.format = Format::kCsv;
    else if (*f == "tsv")
      o.format = Format::kTsv;
    else if (*f == "jsonl")
      o.format = Format::kJsonl;
    else
      throw UsageError("--format: '" + *f + "' is not a format (table|json|csv|tsv|jsonl)");
  }
  if (const std::string* n = args.last("--null")) o.null_text = *n;
  const bool streamed = o.format == Format::kCsv || o.format == Format::kTsv || o.format == Format::kJsonl;
  if (streamed && command != "zelk query")
    throw UsageError("--format " + *args.last("--format") + ": only query writes rows as they arrive");
  o.pretty = args.has("--pretty");
  // The default format is not JSON either, so only an explicit --format can conflict: --pretty
  // alone passes and becomes JSON below, while --format table --pretty is refused.
  if (o.pretty && o.format != Format::kJson && args.has("--format"))
    throw UsageError("--pretty: only JSON is indented (--format json)");
  if (o.pretty) o.format = Format::kJson;
  // Opened after the checks above, because mode "w" empties an existing file and a usage error
  // must leave its contents alone.
  if (const std::string* path = args.last("--output")) {
    o.out = fopen(path->c_str(), "w");
    if (!o.out) throw UsageError("-o: " + *path + ": " + strerror(errno));
    o.path = *path;
  }
  // A terminal keeps the flush after each write, so rows show as they come. setvbuf has to precede
  // the first write to the stream, which holds here because the file was just opened; stdout keeps
  // its own buffer.
  if (streamed && !isatty(fileno(o.out))) {
    o.flush_each = false;
    if (o.out != stdout) setvbuf(o.out, nullptr, _IOFBF, 1 << 18);
  }
  return o;
}

namespace {

// Shared by every Output of the process and never reset; once true, write_out does nothing.
bool g_write_failed = false;
std::string g_server;
int g_timeout_s = 10;

// The number after "key=" in text, or -1.
long number_after(const std::string& text, const char* key) {
  // The first match counts, and strtol stops at the first character that is no digit:
  // "dberr=20009, oserr=111: ..." gives 20009 for "dberr=" and 111 for "oserr=".
  const size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  return strtol(text.c_str() + at + strlen(key), nullptr, 10);
}

}  // namespace

void set_connection_label(const std::string& host, int port, int timeout_s) {
  // Port 0 is shown as 1433, SQL Server's default, and a timeout of 0 or less as 10 s.
  g_server = host + "," + std::to_string(port ? port : 1433);
  g_timeout_s = timeout_s > 0 ? timeout_s : 10;
}

std::string plain_error(const std::string& e) {
  const long dberr = number_after(e, "dberr="), oserr = number_after(e, "oserr=");
  std::string cause;
  if (dberr == 20012 || dberr == 20013) {
    cause = "the host name is unknown (it does not resolve to an address)";
  } else if (dberr == 20009 && oserr == 111) {
    // The oserr values are Linux errno numbers: 111 is ECONNREFUSED, 113 EHOSTUNREACH, 101
    // ENETUNREACH and 110 ETIMEDOUT.
    cause = "the connection was refused (nothing listens on that port)";
  } else if (dberr == 20009 && (oserr == 113 || oserr == 101)) {
    cause = "there is no route to the host";
  } else if (dberr == 20009 && oserr == 110) {
    cause = "the connection timed out";
  } else if (dberr == 20002 || dberr == 20003) {
    cause = "the server did not answer within " + std::to_string(g_timeout_s) + " s";
  } else if (dberr == 20009) {
    // Must stay after the other 20009 branches, or it would hide their more exact causes.
    cause = "the server cannot be reached";
  } else {
    return e;
  }
  return "cannot connect to " + (g_server.empty() ? std::string("the server") : g_server) +
         ": " + cause + " [" + e + "]";
}

namespace {

void report_write_error(const Output& o, int err) {
  if (g_write_failed) return;
  g_write_failed = true;
  fprintf(stderr, "%s: cannot write %s: %s\n", o.command.c_str(),
          o.path.empty() ? "the output" : o.path.c_str(), strerror(err));
}

bool answer_ok(yyjson_doc* d) {
  // yyjson's getters accept null, so a root that is no object or a missing "ok" counts as not ok.
  yyjson_val* ok = yyjson_obj_get(yyjson_doc_get_root(d), "ok");
  return yyjson_is_true(ok);
}

}  // namespace

bool output_failed() { return g_write_failed; }

void write_out(const Output& o, const std::string& text) { write_out(o, text.data(), text.size()); }

void write_out(const Output& o, const char* data, size_t size) {
  if (g_write_failed || size == 0) return;
  if (fwrite(data, 1, size, o.out) != size || (o.flush_each && fflush(o.out) != 0))
    report_write_error(o, errno);
}

bool finish_output(const Output& o) {
  // Buffered rows may fail to reach the file only here, so the exit status has to wait for this
  // call. After an earlier failure the flush is skipped but the file is still closed.
  if (!g_write_failed && fflush(o.out) != 0) report_write_error(o, errno);
  if (o.out != stdout && fclose(o.out) != 0) report_write_error(o, errno);
  return !g_write_failed;
}

int emit_answer(char* answer, const Output& o, const LineMap* lines) {
  if (!answer) {
    fprintf(stderr, "%s: the library returned no answer (out of memory)\n", o.command.c_str());
    return 1;
  }
  // Copied first, because the answer is freed before the text is printed; the caller must not use
  // the pointer after this call.
  const std::string text = answer;
  zelk_core_free(answer);
  return emit_answer_text(text, o, lines);
}

int emit_answer_text(const std::string& text, const Output& o, const LineMap* lines) {
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  const bool ok = d && answer_ok(d);

  if (o.format == Format::kTable) {
    std::string out, err;
    if (render_answer(text, o.style, &out, &err, lines)) {
      // The table first, then the failure line, in that order on one terminal.
      write_out(o, out);
      if (!err.empty()) fprintf(stderr, "%s: %s\n", o.command.c_str(), plain_error(err).c_str());
      yyjson_doc_free(d);
      return ok ? 0 : 1;
    }
  }
  // yyjson_write returns malloc'd memory, hence the free below. The pointer stays null when
  // indenting is not asked for or fails, and the text is then printed as it came.
  char* pretty = d && o.pretty ? yyjson_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr) : nullptr;
  write_out(o, std::string(pretty ? pretty : text.c_str()) + "\n");
  free(pretty);
  yyjson_doc_free(d);
  return ok ? 0 : 1;
}

}  // namespace zelk
