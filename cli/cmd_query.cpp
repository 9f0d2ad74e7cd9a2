// query: SQL text from -Q, from -i files (one script, run in order on one session), from
// standard input, or typed at the interactive prompt when standard input is a terminal.
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "input.h"
#include "query_window.h"
#include "script.h"
#include "zelk_core.h"

namespace zelk {

namespace {

// -v and -b, for a script read whole or typed at the prompt.
ScriptReader script_reader(const ParsedArgs& args) {
  std::map<std::string, std::string> variables;
  for (const std::string& v : args.all("--variable")) {
    auto [name, value] = parse_variable_option(v);
    variables[name] = value;
  }
  return ScriptReader(variables, args.has("--exit-on-error"));
}

// The batches of the script the user gave, read whole before anything connects.
std::vector<ScriptBatch> read_script(ScriptReader& reader, const std::vector<ScriptSource>& sources) {
  for (const ScriptSource& s : sources) reader.read(s);
  return reader.finish();
}

// The batches as one text again, each closed by its GO.
std::string joined_text(const std::vector<ScriptBatch>& batches) {
  std::string text;
  for (const ScriptBatch& b : batches) {
    text += b.sql + "\nGO";
    if (b.repeat > 1) text += " " + std::to_string(b.repeat);
    text += "\n";
  }
  return text;
}

// Runs the batches in order on one session, as one console would.
int run_batches(const Connection& c, const Output& out, const std::vector<ScriptBatch>& batches,
                int max_rows, bool echo) {
  if (batches.empty()) return 0;
  QueryWindow window(c, out);
  if (window.id().empty()) return 1;
  int status = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    const ScriptBatch& b = batches[i];
    if (echo) write_out(out, b.sql + "\n");
    bool cancelled = false;
    long not_run = 0;
    const int s = window.run_batch(b, max_rows, &cancelled, &not_run);
    status = std::max(status, s);
    // -b, :on error exit: nothing after the failure; nor after a cancel or a lost session.
    const bool stop = window.lost() || cancelled || output_failed() || (s != 0 && b.exit_on_error);
    if (stop) {
      for (size_t k = i + 1; k < batches.size(); ++k) not_run += batches[k].repeat;
    }
    if (not_run > 0) {
      report_not_run(out, not_run, stop_reason(window, cancelled));
      status = 1;
    }
    if (window.lost()) return 1;
    if (stop) break;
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

}  // namespace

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
  std::vector<ScriptSource> sources;
  if (has_q) sources.push_back({"", *args.last("--query")});
  for (const auto& f : files) sources.push_back({f, read_text_file(f)});
  const bool interactive = from_stdin && isatty(STDIN_FILENO);
  ScriptReader reader = script_reader(args);
  std::vector<ScriptBatch> batches;
  try {
    if (!from_stdin) batches = read_script(reader, sources);
    else if (!interactive) batches = read_script(reader, {{"-", read_text_file("-")}});
  } catch (const ScriptError& e) {
    fprintf(stderr, "%s: %s\n", out.command.c_str(), e.what());
    return 1;
  }

  const Connection c = connection_for_settings(args);
  // At a terminal: the interactive mode. A script piped in runs as a whole.
  if (interactive) return run_interactive(c, out, max_rows, reader);
  // JSON of one text is the library's one answer, as a host would receive it.
  const bool stops = std::any_of(batches.begin(), batches.end(),
                                 [](const ScriptBatch& b) { return b.exit_on_error; });
  if (out.format == Format::kJson && sources.size() <= 1 && !stops && !args.has("--echo")) {
    if (batches.empty()) return 0;
    return emit_answer(zelk_core_query(c.settings_json.c_str(), or_null(c.database),
                                       joined_text(batches).c_str(), max_rows, c.timeout_s),
                       out);
  }
  return run_batches(c, out, batches, max_rows, args.has("--echo"));
}

}  // namespace zelk
