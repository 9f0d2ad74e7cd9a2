#include "output.h"

#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "zelk_core.h"

namespace zelk {

const std::vector<OptionSpec>& output_options() {
  static const std::vector<OptionSpec> kOptions = {
      {nullptr, "--format", "table|json",
       "table: aligned tables and console messages (the default on a terminal); json: the "
       "library's answer as it is (the default otherwise)"},
      {nullptr, "--pretty", nullptr, "indent the JSON"},
      {nullptr, "--max-width", "N", "widest table column, 1 to 100000 (default 40); longer values end with …"},
      {"-o", "--output", "FILE", "write the output to FILE instead of standard output"},
  };
  return kOptions;
}

Output read_output(const ParsedArgs& args, const std::string& command) {
  Output o;
  o.command = command;
  if (const std::string* w = args.last("--max-width"))
    o.max_width = int(parse_number(*w, 1, 100000, "--max-width"));
  if (const std::string* path = args.last("--output")) {
    o.out = fopen(path->c_str(), "w");
    if (!o.out) throw UsageError("-o: " + *path + ": " + strerror(errno));
  }
  o.format = o.out == stdout && isatty(STDOUT_FILENO) ? Format::kTable : Format::kJson;
  if (const std::string* f = args.last("--format")) {
    if (*f == "table")
      o.format = Format::kTable;
    else if (*f == "json")
      o.format = Format::kJson;
    else
      throw UsageError("--format: '" + *f + "' is not a format (table|json)");
  }
  o.pretty = args.has("--pretty");
  return o;
}

namespace {

bool answer_ok(yyjson_doc* d) {
  yyjson_val* ok = yyjson_obj_get(yyjson_doc_get_root(d), "ok");
  return yyjson_is_true(ok);
}

}  // namespace

int emit_answer(char* answer, const Output& o) {
  if (!answer) {
    fprintf(stderr, "%s: the library returned no answer (out of memory)\n", o.command.c_str());
    return 1;
  }
  const std::string text = answer;
  zelk_core_free(answer);
  yyjson_doc* d = yyjson_read(text.data(), text.size(), 0);
  const bool ok = d && answer_ok(d);

  if (o.format == Format::kTable) {
    std::string out, err;
    if (render_answer(text, o.max_width, &out, &err)) {
      fputs(out.c_str(), o.out);
      fflush(o.out);  // the table first, then the failure line, in that order on one terminal
      if (!err.empty()) fprintf(stderr, "%s: %s\n", o.command.c_str(), err.c_str());
      yyjson_doc_free(d);
      return ok ? 0 : 1;
    }
  }
  char* pretty = d && o.pretty ? yyjson_write(d, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr) : nullptr;
  fputs(pretty ? pretty : text.c_str(), o.out);
  fputc('\n', o.out);
  fflush(o.out);
  free(pretty);
  yyjson_doc_free(d);
  return ok ? 0 : 1;
}

}  // namespace zelk
