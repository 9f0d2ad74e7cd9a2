// The call frame of the ten commands: argument checks in order, their texts, and that arguments
// that pass reach the body. Only answers the frame gives (or bodies refusing bad settings) are
// asserted here: none of them opens a session.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_util.h"
#include "zelk_core.h"
#include "exec/exec.h"

namespace {

// Every row that uses this must leave out some other required argument. With all of them present
// the frame would let the call through to a body, which would then have a host and a user to work
// with.
constexpr const char* C = "{\"host\":\"h\",\"user\":\"u\"}";  // passes the frame only

// The call is held as a function, so that it runs inside the loop, after the old error and message
// are planted, and not while the table is being built. error is the bare name of the missing
// parameter, except for the connection test, where it is the whole text.
struct FrameCase {
  const char* name;
  std::function<char*()> call;
  const char* error;
};

// Builds the text the frame gives for one absent parameter: "sql" becomes "missing required
// parameter: sql".
std::string missing(const char* what) { return std::string("missing required parameter: ") + what; }

// Where several arguments are absent, the row names the one that must be reported, which fixes the
// order of the checks: a script call with everything empty reports conn_json, and one that lacks
// both obj and action reports obj. Null and empty count alike as missing, except in the connection
// test's rows, which pass null only.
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
  // Each call starts from a record that already holds an error and a message. If the frame did not
  // clear it before checking the arguments, the old message would still be counted after the call.
  for (const auto& c : cases) {
    zk_reset();
    zk_seterr("left over from an earlier call");
    zk_add_msg("error", 1, 16, 1, 1, 0, "old");
    // The connection test has one fixed text for both of its arguments, so it is taken as it
    // stands; any other entry is a parameter name that still needs its prefix.
    std::string want =
        std::string(c.error) == "host and user are required" ? c.error : missing(c.error);
    // The answer comes first because the call inside it is what sets the last error and clears the
    // messages that the next two checks read.
    EXPECT_EQ(take_answer(c.call()), envelope(want)) << c.name;
    EXPECT_EQ(zelk_core_last_error(), want) << c.name;
    EXPECT_EQ(zk_cap()->msg_count, 0) << c.name << ": the record was cleared first";
  }
}

// Arguments that pass the frame reach the body unchanged: each case gives a value only the
// body itself can refuse, in its own words, before any session is opened.
TEST(Frame, ArgumentsThatPassReachTheBody) {
  // Passes the frame, since the text is not empty, but lacks the user that a body asks for. The
  // rows that use it therefore end before a session is opened.
  const char* no_user = "{\"host\":\"h\"}";
  // Complete settings, so each row that uses them needs another value the body refuses, here a
  // database name that is too long or a spid out of range. A row without one could go on to open a
  // session.
  const char* conn = "{\"host\":\"h\",\"user\":\"u\"}";
  // One character over the limit of 128 that the expected text names.
  static const std::string long_db(129, 'd');
  const std::string user_required = envelope("conn_json.user is required");
  const std::string db_too_long = "database name is longer than 128 characters";
  // want comes in two forms, and the loop tells them apart by the first character: a text that
  // starts with "{" is the whole answer, and anything else is only the error text to look for
  // inside it.
  struct BodyCase {
    const char* name;
    std::function<char*()> call;
    std::string want;  // the whole answer, or (for the connection test) its error text
  };
  // The lambdas capture the local strings by reference, which holds because they are called before
  // this function returns. A spid of 0 is an ordinary value to the frame, not a missing one, so it
  // is the range check that must refuse it.
  const BodyCase cases[] = {
      {"query conn_json", [&] { return zelk_core_query(no_user, nullptr, "select 1", 0, 0); },
       user_required},
      {"query database", [&] { return zelk_core_query(conn, long_db.c_str(), "select 1", 0, 0); },
       envelope(db_too_long)},
      {"kill conn_json", [&] { return zelk_core_kill_spid(no_user, 55); }, user_required},
      {"kill spid 0", [&] { return zelk_core_kill_spid(conn, 0); },
       envelope("spid out of range: 0")},
      {"kill spid 40000", [&] { return zelk_core_kill_spid(conn, 40000); },
       envelope("spid out of range: 40000")},
      {"connect_test empty texts",
       [&] { return zelk_core_connect_test("", 0, "", nullptr, nullptr, 0, 0); },
       envelope("host and user are required")},
      {"connect_test database",
       [&] { return zelk_core_connect_test("h", 1, "u", "p", long_db.c_str(), 0, 1); },
       db_too_long},
      {"tree", [&] { return zelk_core_tree(no_user, "databases", nullptr, nullptr, nullptr); },
       user_required},
      {"script",
       [&] { return zelk_core_script_object(no_user, nullptr, "table", nullptr, "t", "select"); },
       user_required},
      {"grid load", [&] { return zelk_core_editgrid_load(no_user, nullptr, nullptr, "t", 0); },
       user_required},
      {"grid apply",
       [&] { return zelk_core_editgrid_apply(no_user, nullptr, nullptr, "t", "[]", 1); },
       user_required},
      {"activity", [&] { return zelk_core_activity(no_user, "sessions"); }, user_required},
      {"storage", [&] { return zelk_core_storage(no_user, nullptr, "files", nullptr); },
       user_required},
      {"admin", [&] { return zelk_core_admin(no_user, "logins", nullptr, nullptr); },
       user_required},
  };
  for (const auto& c : cases) {
    const std::string answer = take_answer(c.call());
    // rfind with position 0 can match only at the very start, so this asks whether want begins
    // with "{".
    if (c.want.rfind("{", 0) != 0) {
      // The closing quote is part of the search, so a longer error that merely begins with the
      // wanted text does not match.
      EXPECT_NE(answer.find("\"error\":\"" + c.want + "\""), std::string::npos)
          << c.name << ": " << answer;
    } else {
      EXPECT_EQ(answer, c.want) << c.name;
    }
  }
}

// Freeing null must be harmless. After a reset the last error must be an empty text and not a null
// pointer, which EXPECT_STREQ would tell apart from "". The version is a literal here and has to
// change together with the library's own.
TEST(Services, VersionLastErrorAndFree) {
  EXPECT_STREQ(zelk_core_version(), "1.0.0");
  zelk_core_free(nullptr);
  zk_reset();
  EXPECT_STREQ(zelk_core_last_error(), "");
}

}  // namespace
