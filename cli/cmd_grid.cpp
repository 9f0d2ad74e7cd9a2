// grid-load and grid-apply (the edit grid).
#include "commands.h"
#include "input.h"
#include "zelk_core.h"

namespace zelk {

int run_grid_load(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"TABLE"});
  const ObjectName table = parse_object_name(args.positionals[0], "TABLE");
  // Zero means the option was not given; a user cannot type it, as the accepted range starts at 1.
  int max_rows = 0;
  if (const std::string* m = args.last("--max-rows"))
    max_rows = int(parse_number(*m, 1, ZELK_CORE_GRID_MAX_ROWS, "--max-rows"));
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_editgrid_load(c.settings_json.c_str(), or_null(c.database),
                                             or_null(table.schema), table.name.c_str(), max_rows),
                     out);
}

// The edits are checked for source and read in full before the connection settings are built, so a
// wrong option or an unreadable file ends the command before the library is called.
int run_grid_apply(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"TABLE"});
  const ObjectName table = parse_object_name(args.positionals[0], "TABLE");
  const bool from_file = args.has("--ops"), inline_json = args.has("--ops-json");
  // Equality catches both mistakes at once: neither source given, or both.
  if (from_file == inline_json) throw UsageError("give the edits with either --ops FILE or --ops-json JSON");
  // Whichever reader came first would consume standard input and leave nothing for the other. The
  // first dereference is sound because from_file means --ops has a stored value.
  if (from_file && *args.last("--ops") == "-" && args.last("--conn-json") &&
      *args.last("--conn-json") == "-")
    throw UsageError("standard input cannot hold both the settings and the edits");
  const std::string ops = from_file ? read_text_file(*args.last("--ops")) : *args.last("--ops-json");
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_editgrid_apply(c.settings_json.c_str(), or_null(c.database),
                                              or_null(table.schema), table.name.c_str(),
                                              ops.c_str(), args.has("--dry-run") ? 1 : 0),
                     out);
}

}  // namespace zelk
