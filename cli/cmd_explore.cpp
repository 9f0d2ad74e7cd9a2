// tree (the object explorer) and script (object scripting).
#include "commands.h"
#include "zelk_core.h"

namespace zelk {

namespace {

// The node whose children are listed: OBJECT as "[schema.]name" (brackets, with "]]" for "]",
// keep a dot or a "]" inside a part), or --schema and --name taken whole, as a node's "meta"
// gives them. Without a schema the parent is in dbo, where the library's other commands look.
ObjectName tree_parent(const ParsedArgs& args) {
  const std::string* schema = args.last("--schema");
  const std::string* name = args.last("--name");
  ObjectName parent;
  if (args.positionals.size() > 1) {
    if (schema || name) throw UsageError("give the parent either as OBJECT or with --schema/--name");
    try {
      parent = parse_object_name(args.positionals[1], "OBJECT");
    } catch (const UsageError& e) {
      // A listing shows dbo.Q1.2024 for [dbo].[Q1.2024]: say how to type such a name.
      throw UsageError(std::string(e.what()) +
                       " (a name holding a dot or ] goes in brackets: dbo.[Q1.2024]; or give "
                       "--schema and --name)");
    }
  } else if (name) {
    if (name->empty()) throw UsageError("--name: the name is empty");
    parent = {schema ? *schema : "", *name};
  } else if (schema) {
    throw UsageError("--schema: give the parent's --name too");
  }
  if (!parent.name.empty() && parent.schema.empty()) parent.schema = "dbo";
  return parent;
}

}  // namespace

int run_tree(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"NODE_KIND", "OBJECT"}, 1);
  expect_one_of(args.positionals[0], "NODE_KIND",
                {"server", "databases", "system_databases", "tables", "system_tables", "columns",
                 "keys", "constraints", "triggers", "indexes", "statistics", "views",
                 "stored_procedures", "functions", "function_params", "db_users", "db_roles",
                 "db_schemas", "logins", "server_roles", "jobs"});
  const ObjectName parent = tree_parent(args);
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_tree(c.settings_json.c_str(), args.positionals[0].c_str(),
                                    or_null(c.database), or_null(parent.schema),
                                    or_null(parent.name)),
                     out);
}

int run_script(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"ACTION", "KIND", "OBJECT"});
  expect_one_of(args.positionals[0], "ACTION",
                {"select_top", "create", "alter", "drop", "drop_create", "insert", "update",
                 "delete", "exec_params", "table_props"});
  expect_one_of(args.positionals[1], "KIND", {"table", "view", "procedure", "function", "trigger"});
  const ObjectName obj = parse_object_name(args.positionals[2], "OBJECT");
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_script_object(c.settings_json.c_str(), or_null(c.database),
                                             args.positionals[1].c_str(), or_null(obj.schema),
                                             obj.name.c_str(), args.positionals[0].c_str()),
                     out);
}

}  // namespace zelk
