// query: SQL text from -Q, from -i files (run in order on one session), from standard input,
// or typed at the interactive prompt when standard input is a terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "input.h"
#include "query_window.h"
#include "zelk_core.h"

namespace zelk {

int run_query(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {});
  const bool has_q = args.has("--query"), has_i = args.has("--input");
  if (has_q && has_i) throw UsageError("-Q and -i cannot be used together");
  const bool from_stdin = !has_q && !has_i;
  const auto& files = args.all("--input");
  if (from_stdin && args.last("--conn-json") && *args.last("--conn-json") == "-")
    throw UsageError("standard input cannot hold both the settings (--conn-json -) and the SQL");
  if (std::count(files.begin(), files.end(), "-") > 1 ||
      (std::count(files.begin(), files.end(), "-") && args.last("--conn-json") &&
       *args.last("--conn-json") == "-"))
    throw UsageError("-i -: standard input can be read only once");
  int max_rows = 0;
  if (const std::string* m = args.last("--max-rows"))
    max_rows = int(parse_number(*m, 1, 100000, "--max-rows"));

  // Every text is read and checked before anything connects.
  std::vector<std::string> texts;
  if (has_q) texts.push_back(*args.last("--query"));
  for (const auto& f : files) texts.push_back(read_text_file(f));

  const Connection c = connection_for_settings(args);
  if (from_stdin) {
    // At a terminal: the interactive mode. A script piped in runs as a whole.
    if (isatty(STDIN_FILENO)) return run_interactive(c, out, max_rows);
    texts.push_back(read_text_file("-"));
  }
  if (texts.size() == 1) {
    return emit_answer(zelk_core_query(c.settings_json.c_str(), or_null(c.database),
                                       texts[0].c_str(), max_rows, c.timeout_s),
                       out);
  }
  // Several files run in order on one session, as at one console: what one creates (a #temp
  // table, SET options, the current database) the next one sees.
  QueryWindow window(c, out);
  if (window.id().empty()) return 1;
  int status = 0;
  for (const auto& sql : texts) {
    status = std::max(status, window.run(sql, max_rows));
    if (window.lost()) return 1;
  }
  // The session ends here: work left in an open transaction is rolled back, never kept.
  if (window.open_transactions() > 0) {
    fprintf(stderr,
            "%s: the script left %d open transaction(s); they were rolled back when its "
            "session closed\n",
            out.command.c_str(), window.open_transactions());
    status = 1;
  }
  window.close();
  return status;
}

}  // namespace zelk
