// tree (the object explorer) and script (object scripting).
#include "commands.h"
#include "zelk_core.h"

namespace zelk {

int run_tree(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"NODE_KIND", "OBJECT"}, 1);
  ObjectName obj;
  if (args.positionals.size() > 1) obj = parse_object_name(args.positionals[1], "OBJECT");
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_tree(c.settings_json.c_str(), args.positionals[0].c_str(),
                                    or_null(c.database), or_null(obj.schema), or_null(obj.name)),
                     out);
}

int run_script(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"ACTION", "KIND", "OBJECT"});
  const ObjectName obj = parse_object_name(args.positionals[2], "OBJECT");
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_script_object(c.settings_json.c_str(), or_null(c.database),
                                             args.positionals[1].c_str(), or_null(obj.schema),
                                             obj.name.c_str(), args.positionals[0].c_str()),
                     out);
}

}  // namespace zelk
