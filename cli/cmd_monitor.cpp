// activity, storage and admin (monitoring and administration).
#include "commands.h"
#include "zelk_core.h"

namespace zelk {

// The view name is checked against the fixed list before settings are built, then handed to the
// library unchanged.
int run_activity(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"VIEW"});
  expect_one_of(args.positionals[0], "VIEW", {"sessions", "blocking", "waits", "expensive"});
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_activity(c.settings_json.c_str(), args.positionals[0].c_str()), out);
}

int run_storage(const ParsedArgs& args, const Output& out) {
  expect_positionals(args, {"ACTION", "ARG"}, 1);
  expect_one_of(args.positionals[0], "ACTION", {"files", "shrink", "backup", "history"});
  // ARG is optional, so the size is tested before indexing. A missing ARG and an empty one become
  // the same empty string and are passed on alike.
  const std::string arg = args.positionals.size() > 1 ? args.positionals[1] : "";
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_storage(c.settings_json.c_str(), or_null(c.database),
                                       args.positionals[0].c_str(), or_null(arg)),
                     out);
}

int run_admin(const ParsedArgs& args, const Output& out) {
  std::string arg;
  // The kind has to be looked at before the positionals are checked, since it decides how many are
  // expected: three for job_control, one otherwise. The emptiness test guards the index when no
  // word was given.
  if (!args.positionals.empty() && args.positionals[0] == "job_control") {
    // The job and the action become the kind's JSON argument.
    expect_positionals(args, {"KIND", "JOB_ID", "ACTION"});
    expect_one_of(args.positionals[2], "ACTION", {"start", "stop", "enable", "disable"});
    // Both words are quoted through json_quote, so quotes or backslashes in a job id cannot break
    // the object. Job 42 with stop becomes {"job_id":"42","action":"stop"}.
    arg = "{\"job_id\":" + json_quote(args.positionals[1]) +
          ",\"action\":" + json_quote(args.positionals[2]) + "}";
  } else {
    expect_positionals(args, {"KIND"});
    expect_one_of(args.positionals[0], "KIND",
                  {"jobs", "job_control", "logins", "db_users", "errorlog", "querystore"});
  }
  // Here arg is still empty for every kind except job_control.
  const Connection c = connection_for_settings(args);
  return emit_answer(zelk_core_admin(c.settings_json.c_str(), args.positionals[0].c_str(),
                                     or_null(c.database), or_null(arg)),
                     out);
}

}  // namespace zelk
