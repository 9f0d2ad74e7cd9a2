// The call frame of the ten commands: argument checks in order, their texts, and that arguments
// that pass reach the body. Only answers the frame gives (or bodies refusing bad settings) are
// asserted here: none of them opens a session.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_util.h"
#include "zelk_core.h"
#include "zelk_internal.h"

namespace {

constexpr const char* C = "{\"host\":\"h\",\"user\":\"u\"}";  // passes the frame only

struct FrameCase {
  const char* name;
  std::function<char*()> call;
  const char* error;
};

std::string missing(const char* what) { return std::string("missing required parameter: ") + what; }

TEST(Frame, RequiredArgumentsInOrder) {
  const FrameCase cases[] = {
      {"connect_test null host", [] { return zelk_core_connect_test(nullptr, 0, "u", "", "", 0, 0); },
       "host and user are required"},
      {"connect_test null user", [] { return zelk_core_connect_test("h", 0, nullptr, "", "", 0, 0); },
       "host and user are required"},
      {"connect_test both null",
       [] { return zelk_core_connect_test(nullptr, 0, nullptr, nullptr, nullptr, 0, 0); },
       "host and user are required"},

      {"tree all null", [] { return zelk_core_tree(nullptr, nullptr, nullptr, nullptr, nullptr); },
       "conn_json"},
      {"tree empty conn_json", [] { return zelk_core_tree("", "databases", "", "", ""); },
       "conn_json"},
      {"tree node_kind", [] { return zelk_core_tree(C, "", "db", "s", "o"); }, "node_kind"},

      {"query conn_json", [] { return zelk_core_query(nullptr, "db", "select 1", 0, 0); },
       "conn_json"},
      {"query null sql", [] { return zelk_core_query(C, nullptr, nullptr, -1, -1); }, "sql"},
      {"query empty sql", [] { return zelk_core_query(C, "", "", 5, 5); }, "sql"},

      {"kill conn_json", [] { return zelk_core_kill_spid(nullptr, 55); }, "conn_json"},
      {"kill empty conn_json", [] { return zelk_core_kill_spid("", 0); }, "conn_json"},

      {"script all empty", [] { return zelk_core_script_object("", "", "", "", "", ""); },
       "conn_json"},
      {"script kind", [] { return zelk_core_script_object(C, "", "", "", "", ""); }, "kind"},
      {"script obj before action",
       [] { return zelk_core_script_object(C, nullptr, "table", nullptr, nullptr, nullptr); },
       "obj"},
      {"script action", [] { return zelk_core_script_object(C, "", "table", "", "t", ""); },
       "action"},

      {"grid load conn_json", [] { return zelk_core_editgrid_load(nullptr, "", "", "t", 0); },
       "conn_json"},
      {"grid load table", [] { return zelk_core_editgrid_load(C, "db", "dbo", "", 0); }, "table"},

      {"grid apply conn_json",
       [] { return zelk_core_editgrid_apply("", "", "", "t", "[]", 0); }, "conn_json"},
      {"grid apply table before ops_json",
       [] { return zelk_core_editgrid_apply(C, "", "", nullptr, nullptr, 1); }, "table"},
      {"grid apply ops_json", [] { return zelk_core_editgrid_apply(C, "", "", "t", "", 1); },
       "ops_json"},

      {"activity conn_json", [] { return zelk_core_activity(nullptr, "sessions"); }, "conn_json"},
      {"activity view", [] { return zelk_core_activity(C, nullptr); }, "view"},

      {"storage conn_json", [] { return zelk_core_storage("", "db", "files", ""); }, "conn_json"},
      {"storage action", [] { return zelk_core_storage(C, "db", "", "x"); }, "action"},

      {"admin conn_json", [] { return zelk_core_admin(nullptr, "logins", "", ""); }, "conn_json"},
      {"admin kind", [] { return zelk_core_admin(C, "", "", ""); }, "kind"},

      {"cancel null id", [] { return zelk_core_cancel(nullptr); }, "request_id"},
      {"cancel empty id", [] { return zelk_core_cancel(""); }, "request_id"},
  };
  for (const auto& c : cases) {
    sx_reset();
    sx_seterr("left over from an earlier call");
    sx_add_msg("error", 1, 16, 1, 1, 0, "old");
    std::string want =
        std::string(c.error) == "host and user are required" ? c.error : missing(c.error);
    EXPECT_EQ(take_answer(c.call()), envelope(want)) << c.name;
    EXPECT_EQ(zelk_core_last_error(), want) << c.name;
    EXPECT_EQ(sx_cap()->msg_count, 0) << c.name << ": the record was cleared first";
  }
}

// Arguments that pass the frame reach the body. Unusable settings (or, for the connection test,
// empty texts) stop every body before it can open a session: whatever it answers is an error
// envelope, never the frame's.
TEST(Frame, ArgumentsThatPassReachTheBody) {
  const char* bad = "not json";
  const std::function<char*()> calls[] = {
      [&] { return zelk_core_tree(bad, "databases", nullptr, nullptr, nullptr); },
      [&] { return zelk_core_query(bad, nullptr, "select 1", 0, 0); },
      [&] { return zelk_core_kill_spid(bad, 0); },
      [&] { return zelk_core_script_object(bad, nullptr, "table", nullptr, "t", "select"); },
      [&] { return zelk_core_editgrid_load(bad, nullptr, nullptr, "t", 0); },
      [&] { return zelk_core_editgrid_apply(bad, nullptr, nullptr, "t", "[]", 1); },
      [&] { return zelk_core_activity(bad, "sessions"); },
      [&] { return zelk_core_storage(bad, nullptr, "files", nullptr); },
      [&] { return zelk_core_admin(bad, "logins", nullptr, nullptr); },
      // Empty texts pass the connection test's frame; its body refuses them itself.
      [&] { return zelk_core_connect_test("", 0, "", nullptr, nullptr, 0, 0); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    std::string answer = take_answer(calls[i]());
    EXPECT_EQ(answer.find("missing required parameter"), std::string::npos) << i << answer;
    EXPECT_EQ(answer.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << i << ": " << answer;
  }
}

TEST(Services, VersionLastErrorAndFree) {
  EXPECT_STREQ(zelk_core_version(), "1.0.0");
  zelk_core_free(nullptr);
  sx_reset();
  EXPECT_STREQ(zelk_core_last_error(), "");
}

}  // namespace
