// zelk: the command-line host of libzelk_core.so. It calls the library the way a console
// does, through the public header only, and prints each answer as JSON or as tables.
// Exit status: 0 when the answer's "ok" is true, 1 when it is false or an error envelope,
// 2 for a mistake in the command line.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "interrupt.h"
#include "zelk_core.h"

// A number macro's digits as a string literal, for help texts that state the library's limits.
#define ZELK_TEXT_OF_DIGITS(n) #n
// The extra level lets the argument expand before # turns it into text. With a macro LIMIT defined
// as 500, this gives "500", while calling ZELK_TEXT_OF_DIGITS directly would give "LIMIT".
#define ZELK_TEXT_OF(n) ZELK_TEXT_OF_DIGITS(n)

namespace zelk {

namespace {

// Shared by the main help and the help of each command that connects. It ends with its own
// newline, so callers add one only where they want a blank line after it.
constexpr char kConnectionHelp[] =
    "The password comes from the ZELK_PASSWORD environment variable; when it is not set and\n"
    "standard input is a terminal, zelk asks for it without echo.\n";

// The one table behind both dispatch and help: an entry added here can be run and is listed, in
// this order. The fields are positional: name, synopsis, summary, details, own options, whether it
// connects, and the function to run. The connects flag also decides whether the connection and
// output options are accepted and shown. The "query" entry must keep its name, because main looks
// it up when the command line starts with an option.
const std::vector<Command> kCommands = {
    {"query", "[-Q TEXT | -i FILE...] [--max-rows N]",
     "run SQL text, split into batches at GO lines",
     "The SQL comes from -Q, from the -i files (run in order on one session, so a #temp table\n"
     "or SET option of one file holds in the next) or from standard input. Files are UTF-8 (a\n"
     "byte-order mark is dropped) or UTF-16 with a byte-order mark.\n\n"
     "With neither -Q nor -i and a terminal on standard input, zelk is interactive: type lines\n"
     "at the numbered prompt, GO [n] runs them (n times) on the window's session, Ctrl-C cancels\n"
     "the running batch or clears the lines typed, :quit, exit, quit or Ctrl-D leave (asking\n"
     "first when transactions are open). Lines are edited with libedit; the history is kept in\n"
     "$ZELK_HISTORY or ~/.zelk_history (lines naming a password are not kept). `zelk -S ...`\n"
     "is short for `zelk query -S ...`.\n\n"
     "Scripts are read whole before anything connects, with the directives of the SQL Server\n"
     "command-line tools: GO [n] ends a batch (run n times); :r FILE takes in another file\n"
     "(relative to the file that names it; nesting and cycles refused); :setvar NAME VALUE and\n"
     "-v NAME=VALUE define $(NAME), which also reads environment variables; :on error\n"
     "exit|ignore; :quit and :exit leave. An undefined variable or a missing file stops the\n"
     "script before it runs, naming the file and line. Messages name the line of the file the\n"
     "user wrote (and the file, for a line that :r took in).\n\n"
     "Examples:\n"
     "  ZELK_PASSWORD=... zelk query -S db1 -U sa -d Sales -Q \"SELECT TOP (5) * FROM dbo.Orders\"\n"
     "  zelk query -S db1 -U sa -i deploy.sql -v Env=test -b -e\n"
     "  zelk query -S db1 -U sa -Q \"SELECT * FROM dbo.Customers\" -s \",\" -W -h -1 -o c.csv\n",
     {{"-Q", "--query", "TEXT", "the SQL text to run"},
      {"-i", "--input", "FILE", "a file of SQL to run (may be given several times; - is standard input)"},
      {nullptr, "--max-rows", "N", "rows kept per result set, 1 to 100000 (default: all; 1000 with --format json)"},
      {"-v", "--variable", "NAME=VALUE",
       "a scripting variable for $(NAME) (may be given several times; :setvar does not change it)"},
      {"-b", "--exit-on-error", nullptr, "stop at the first batch that fails, with status 1"},
      {"-e", "--echo", nullptr, "print each batch before it runs"}},
     true, run_query},
    {"tree", "NODE_KIND [[SCHEMA.]OBJECT | --schema SCHEMA --name NAME]",
     "list one level of the object explorer",
     "NODE_KIND: server, databases, system_databases, tables, system_tables, views,\n"
     "stored_procedures, functions, db_users, db_roles, db_schemas, logins, server_roles, jobs;\n"
     "under a table: columns, keys, constraints, triggers, indexes, statistics; under a view:\n"
     "columns; under a procedure or function: function_params. These name their parent, a\n"
     "node of an earlier listing: as OBJECT (schema dbo when none is given; a name holding a\n"
     "dot or ] goes in brackets, ] doubled: dbo.[Q1.2024], dbo.[Prices[EUR]]]), or with\n"
     "--schema and --name, taken whole as the node's \"meta\" gives them (--format json shows\n"
     "it).\n\n"
     "Example:\n  zelk tree columns dbo.Customers -S db1 -U sa -d Sales\n"
     "  zelk tree columns --schema dbo --name Q1.2024 -S db1 -U sa -d Sales\n",
     {{nullptr, "--schema", "SCHEMA", "schema of the parent node (default dbo)"},
      {nullptr, "--name", "NAME", "name of the parent node, whole (dots and ] are part of it)"}},
     true, run_tree},
    {"connect-test", "", "test a connection: server version, database, session id",
     "Example:\n  zelk connect-test -S db1,1433 -U sa -N\n", {}, true, run_connect_test},
    {"kill", "SPID", "end server session SPID (1 to 32767)",
     "Example:\n  zelk kill 57 -S db1 -U sa\n", {}, true, run_kill},
    {"script", "ACTION KIND [SCHEMA.]OBJECT", "generate the script of an action on an object",
     "ACTION: select_top, create, alter, drop, drop_create, insert, update, delete,\n"
     "exec_params, table_props. KIND: table, view, procedure, function, trigger.\n\n"
     "Example:\n  zelk script create table dbo.Customers -S db1 -U sa -d Sales\n",
     {}, true, run_script},
    {"grid-load", "[SCHEMA.]TABLE [--max-rows N]", "load a table for editing: columns, key, first rows",
     "Example:\n  zelk grid-load dbo.Customers --max-rows 50 -S db1 -U sa -d Sales\n",
     {{nullptr, "--max-rows", "N", "rows to load, 1 to " ZELK_TEXT_OF(ZELK_CORE_GRID_MAX_ROWS) " (default " ZELK_TEXT_OF(ZELK_CORE_GRID_DEFAULT_ROWS) ")"}}, true, run_grid_load},
    {"grid-apply", "[SCHEMA.]TABLE (--ops FILE | --ops-json JSON) [--dry-run]",
     "apply grid edits in one transaction, or only build the statements",
     "The edits are a JSON array of {\"op\":\"insert|update|delete\",\"pk\":{...},\"values\":{...}}.\n\n"
     "Example:\n  zelk grid-apply dbo.Customers --dry-run --ops-json "
     "'[{\"op\":\"update\",\"pk\":{\"CustomerID\":1},\"values\":{\"City\":\"Hamburg\"}}]' ...\n",
     {{nullptr, "--ops", "FILE", "read the edits from FILE (- is standard input)"},
      {nullptr, "--ops-json", "JSON", "the edits as text"},
      {nullptr, "--dry-run", nullptr, "build the statements without running them"}},
     true, run_grid_apply},
    {"activity", "VIEW", "show server activity: sessions, blocking, waits or expensive",
     "VIEW: sessions, blocking, waits, expensive.\n\nExample:\n  zelk activity blocking -S db1 -U sa\n", {},
     true, run_activity},
    {"storage", "ACTION [ARG]", "database files, shrink FILE, backup PATH, backup history",
     "ACTION: files, shrink (ARG: the logical file name), backup (ARG: the file path on the\n"
     "server), history.\n\nExamples:\n  zelk storage files -S db1 -U sa -d Sales\n"
     "  zelk storage backup /var/opt/mssql/backup/Sales.bak -S db1 -U sa -d Sales\n",
     {}, true, run_storage},
    {"admin", "KIND [ARG] | job_control JOB_ID ACTION", "administration views and agent job control",
     "KIND: jobs, logins, db_users, errorlog, querystore; job_control with the job's id and\n"
     "start, stop, enable or disable.\n\nExamples:\n  zelk admin logins -S db1 -U sa\n"
     "  zelk admin job_control 0F5E6A1C-0000-0000-0000-000000000001 start -S db1 -U sa\n",
     {}, true, run_admin},
    {"version", "", "print the library's version",
     "Example:\n  zelk version      (zelk --version says the same with the program's name)\n", {},
     false, run_version},
};

// Prints one line per option, with the names padded to 28 columns so the help texts line up.
// Longer names are not cut; they push their help text to the right.
void print_options(FILE* f, const std::vector<OptionDef>& options) {
  for (const auto& s : options) {
    std::string names = s.short_name ? s.short_name : "  ";
    // The blanks stand in for a missing short name, so long names start in the same column: "-Q,
    // --query TEXT" and "    --max-rows N" both have the long name after four characters.
    if (s.long_name) names += std::string(s.short_name ? ", " : "  ") + s.long_name;
    if (s.value_name) names += std::string(" ") + s.value_name;
    fprintf(f, "  %-28s %s\n", names.c_str(), s.help);
  }
}

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was empty.
void print_main_help(FILE* f) {
  fputs("usage: zelk COMMAND [ARGUMENTS] [OPTIONS]\n\n"
        "A command-line host for libzelk_core: each command opens its own session to\n"
        "SQL Server, does one job and prints the answer.\n\nCommands:\n", f);
  // The summary is printed bare here, but print_command_help adds a full stop to it, so summaries
  // in the table carry none.
  for (const auto& c : kCommands) fprintf(f, "  %-14s %s\n", c.name, c.summary);
  fputs("\nConnection options:\n", f);
  print_options(f, connection_options());
  fputs("\nOutput options:\n", f);
  print_options(f, output_options());
  fprintf(f, "\n%s\n"
          "Exit status: 0 when the answer says \"ok\":true, 1 when it does not, 2 for a usage error.\n"
          "`zelk COMMAND --help` describes one command.\n", kConnectionHelp);
}

// Builds the usage line from the table entry. An empty synopsis drops its leading space and a
// command that does not connect drops [OPTIONS], so version prints just "usage: zelk version". The
// string fields must be non-null, since the first character of synopsis and details is read to
// test for emptiness.
void print_command_help(FILE* f, const Command& c) {
  fprintf(f, "usage: zelk %s%s%s%s\n\n%s.\n", c.name, *c.synopsis ? " " : "", c.synopsis,
          c.connects ? " [OPTIONS]" : "", c.summary);
  // Printed as it stands, so the details text in the table must end with its own newline.
  if (*c.details) fprintf(f, "\n%s", c.details);
  if (!c.options.empty()) {
    fputs("\nOptions:\n", f);
    print_options(f, c.options);
  }
  if (c.connects) {
    fputs("\nConnection options:\n", f);
    print_options(f, connection_options());
    fputs("\nOutput options:\n", f);
    print_options(f, output_options());
    fprintf(f, "\n%s", kConnectionHelp);
  }
}

// An exact, case-sensitive match over the table; null means there is no such command. The pointer
// refers into kCommands, which never changes, so it stays valid while main runs.
const Command* find_command(const std::string& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

// Gives code outside the unnamed namespace read access to the same table, without a copy.
const std::vector<Command>& commands() { return kCommands; }

}  // namespace zelk

// Settles help and version requests first, then finds the command, parses its options and runs it.
// The order matters: -h and --version also start with a dash and would otherwise be taken for
// options of an interactive query.
int main(int argc, char** argv) {
  using namespace zelk;
  // This also makes the process ignore SIGPIPE, so writing to a closed pipe comes back as an error
  // that can become status 1 instead of killing the program.
  interrupt_start();
  if (argc < 2) {
    print_main_help(stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "-h" || first == "--help" || first == "-?" || first == "help") {
    // "zelk help tree" describes tree; a missing or unknown name falls back to the main help,
    // still with status 0.
    if (argc > 2 && find_command(argv[2])) {
      print_command_help(stdout, *find_command(argv[2]));
    } else {
      print_main_help(stdout);
    }
    return 0;
  }
  if (first == "--version" || first == "-V") {
    Output out;
    out.command = "zelk";
    // Goes through Output rather than a plain printf so that a failed write is noticed and gives
    // status 1.
    write_out(out, std::string("zelk ") + zelk_core_version() + "\n");
    return finish_output(out) ? 0 : 1;
  }
  // `zelk -S db1 -U sa`: options without a command open the interactive query.
  const bool bare_options = first.size() > 1 && first[0] == '-';
  // "zelk -S db1" looks up query, while "zelk tree" looks up tree. A lone "-" is too short to
  // count as an option, so it is looked up as a command name and refused.
  const Command* cmd = find_command(bare_options ? "query" : first);
  // With bare options argv[1] is itself the first option and must be parsed; otherwise it is the
  // command's name and is skipped.
  const int first_arg = bare_options ? 1 : 2;
  if (!cmd) {
    fprintf(stderr, "zelk: unknown command '%s' (zelk --help lists them)\n", first.c_str());
    return 2;
  }
  // Built outside the try block because both catch handlers put it in front of their messages.
  const std::string prefix = std::string("zelk ") + cmd->name;
  try {
    // A copy, since the table is const and the shared options are appended per run. A command that
    // does not connect is parsed against its own options alone.
    std::vector<OptionDef> options = cmd->options;
    if (cmd->connects) {
      options.insert(options.end(), connection_options().begin(), connection_options().end());
      options.insert(options.end(), output_options().begin(), output_options().end());
    }
    const ParsedArgs args = parse_args(options, argc, argv, first_arg);
    // Tested before the output options are read and before the command runs, so asking for help
    // opens no session.
    if (args.help) {
      print_command_help(stdout, *cmd);
      return 0;
    }
    // Without connects the output options were not among those parsed, so there is nothing to read
    // and a default Output is used.
    Output out = cmd->connects ? read_output(args, prefix) : Output{};
    out.command = prefix;
    // The status is held back until finish_output has reported on the writes; it is returned only
    // if they succeeded.
    const int status = cmd->run(args, out);
    // A lost write (a full disk, a closed pipe) fails the run whatever the answer said.
    return finish_output(out) ? status : 1;
  } catch (const UsageError& e) {
    // Status 2 covers more than bad options: read_text_file throws the same type, so a file that
    // cannot be opened or decoded ends here too unless the command catches it first.
    fprintf(stderr, "%s: %s\n", prefix.c_str(), e.what());
    return 2;
  } catch (const ConnectError& e) {
    // A failed connection is not a mistake in the command line, so it shares status 1 with
    // commands whose answer was not ok.
    fprintf(stderr, "%s: %s\n", prefix.c_str(), e.what());
    return 1;
  }
}
