// The subcommands of zelk: one function per subcommand, and the helpers they share.
#pragma once

#include <string>
#include <vector>

#include "args.h"
#include "connection.h"
#include "output.h"

namespace zelk {

using RunFn = int (*)(const ParsedArgs& args, const Output& out);

struct Command {
  const char* name;
  const char* synopsis;  // the words after "zelk NAME"
  const char* summary;   // one line for `zelk --help`
  const char* details;   // the rest of `zelk NAME --help`: arguments and examples
  std::vector<OptionDef> options;  // its own; connecting commands add connection_options()
  bool connects;
  RunFn run;
};

const std::vector<Command>& commands();

// Positional arguments: at least `names.size() - optional`, at most `names.size()`.
void expect_positionals(const ParsedArgs& args, const std::vector<const char*>& names,
                        size_t optional = 0);

// The value must be one of `valid`: otherwise a usage error that lists them, before anything
// connects (the lists are the library's own).
void expect_one_of(const std::string& value, const char* what,
                   const std::vector<const char*>& valid);

// "[schema.]name", each part optionally in brackets ("[Order Details]", "]]" for "]").
struct ObjectName {
  std::string schema;  // "" when not given: the library's default, dbo
  std::string name;
};
ObjectName parse_object_name(const std::string& text, const char* what);

// The connection for commands that take conn_json (with -N, -C and --ca-file as its
// encryption members).
Connection connection_for_settings(const ParsedArgs& args);

// nullptr for "", so that the library applies its own default.
inline const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

int run_version(const ParsedArgs&, const Output&);
int run_connect_test(const ParsedArgs&, const Output&);
int run_kill(const ParsedArgs&, const Output&);
int run_query(const ParsedArgs&, const Output&);
int run_tree(const ParsedArgs&, const Output&);
int run_script(const ParsedArgs&, const Output&);
int run_grid_load(const ParsedArgs&, const Output&);
int run_grid_apply(const ParsedArgs&, const Output&);
int run_activity(const ParsedArgs&, const Output&);
int run_storage(const ParsedArgs&, const Output&);
int run_admin(const ParsedArgs&, const Output&);

}  // namespace zelk
