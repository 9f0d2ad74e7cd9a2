// The activity command end to end: the statement and database of every view, the row-set
// answer, the row cap and the failures.
#include "e2e_fixture.h"

using namespace e2e;

namespace {

// Compared character for character with what the server received, so even the double spaces count.
// The outer joins keep sessions that have no running request. Statement offsets are in bytes of
// two-byte text: start 20 and end 58 give position 20/2+1 = 11 and length (58-20)/2+1 = 20. An end
// of -1 means the statement runs to the end of the batch, so DATALENGTH stands in for it.
constexpr char kSessionsQuery[] =
    "SELECT s.session_id AS spid, DB_NAME(r.database_id) AS database_name, s.login_name, "
    "s.host_name, s.program_name, s.status AS session_status, r.status AS request_status, "
    "r.command, r.cpu_time, r.total_elapsed_time, r.blocking_session_id, r.wait_type, "
    "r.wait_time, SUBSTRING(st.text, (r.statement_start_offset/2)+1,  ((CASE "
    "r.statement_end_offset WHEN -1 THEN DATALENGTH(st.text)  ELSE r.statement_end_offset "
    "END - r.statement_start_offset)/2)+1) AS statement FROM sys.dm_exec_sessions s LEFT "
    "JOIN sys.dm_exec_requests r ON r.session_id = s.session_id OUTER APPLY "
    "sys.dm_exec_sql_text(r.sql_handle) st WHERE s.is_user_process = 1 ORDER BY s.session_id";
// Starts from the requests and keeps those with a blocker, so an idle session that blocks others
// appears only as a blocked_by number. Sorting by blocker first puts the requests waiting on the
// same session next to each other.
constexpr char kBlockingQuery[] =
    "SELECT r.session_id AS spid, r.blocking_session_id AS blocked_by, "
    "DB_NAME(r.database_id) AS database_name, r.wait_type, r.wait_time, r.command, "
    "s.login_name, s.host_name, SUBSTRING(st.text, (r.statement_start_offset/2)+1,  ((CASE "
    "r.statement_end_offset WHEN -1 THEN DATALENGTH(st.text)  ELSE r.statement_end_offset "
    "END - r.statement_start_offset)/2)+1) AS statement FROM sys.dm_exec_requests r JOIN "
    "sys.dm_exec_sessions s ON s.session_id = r.session_id CROSS APPLY "
    "sys.dm_exec_sql_text(r.sql_handle) st WHERE r.blocking_session_id <> 0 ORDER BY "
    "r.blocking_session_id, r.session_id";
// The two NOT LIKE patterns leave out waits whose names start with SESSION or SLEEP, and the 100
// largest total wait times are kept.
constexpr char kWaitsQuery[] =
    "SELECT TOP (100) wait_type, waiting_tasks_count, wait_time_ms, max_wait_time_ms, "
    "signal_wait_time_ms FROM sys.dm_os_wait_stats WHERE wait_type NOT LIKE 'SESSION%' AND "
    "wait_type NOT LIKE 'SLEEP%' ORDER BY wait_time_ms DESC";
// NULLIF turns an execution count of 0 into NULL, so the average becomes NULL instead of failing
// the whole query with a division by zero. The text is cut to 4000 characters, which matches the
// nvarchar(4000) column in the scripted answer below.
constexpr char kExpensiveQuery[] =
    "SELECT TOP (100) DB_NAME(st.dbid) AS database_name, SUBSTRING(st.text, 1, 4000) AS "
    "query_text, qs.total_elapsed_time, qs.total_worker_time, qs.execution_count, "
    "qs.total_elapsed_time / NULLIF(qs.execution_count,0) AS avg_elapsed_time FROM "
    "sys.dm_exec_query_stats qs CROSS APPLY sys.dm_exec_sql_text(qs.sql_handle) st ORDER BY "
    "qs.total_elapsed_time DESC";

// The batch expected first on a new session, ahead of the command's own statement.
const std::vector<std::string> kOpening = {Opening()};

class ActivityTest : public ServerTest {
 protected:
  // Every test starts with a running server; a test that needs other logins calls Serve again with
  // its own scenario.
  void SetUp() override { Serve(); }
  // An empty conn stands for the fixture's default settings, so missing settings have to be tested
  // by calling the library directly. The view is passed on untouched, a null pointer included.
  std::string Activity(const char* view, const std::string& conn = "") {
    return take(zelk_core_activity(conn.empty() ? Conn().c_str() : conn.c_str(), view));
  }
};

// One view with the exact statement it must send, the result the test server gives back for that
// statement, and the complete answer text expected from it.
struct ViewCase {
  const char* view;
  const char* sql;
  zts::Item answer;
  std::string expected;
};

TEST_F(ActivityTest, EveryViewListsFromMaster) {
  // The scripted values are all texts, but integer columns must come out as bare JSON numbers:
  // "51" in a smallint column becomes 51, while "Sales" keeps its quotes. A missing value becomes
  // null. Columns scripted as not nullable, such as spid, are still expected with "nullable":true.
  // Column order, type names and the closing row_count and error members are compared as well,
  // since the whole answer is one string.
  const ViewCase cases[] = {
      // An idle session has no request: its request columns are NULL, and it is listed.
      {"sessions", kSessionsQuery,
       result({{"spid", "smallint", false}, {"database_name", "nvarchar(128)"},
               {"login_name", "nvarchar(128)", false}, {"host_name", "nvarchar(128)"},
               {"program_name", "nvarchar(128)"}, {"session_status", "nvarchar(30)", false},
               {"request_status", "nvarchar(30)"}, {"command", "nvarchar(32)"},
               {"cpu_time", "int"}, {"total_elapsed_time", "int"},
               {"blocking_session_id", "smallint"}, {"wait_type", "nvarchar(60)"},
               {"wait_time", "int"}, {"statement", "nvarchar(max)"}},
              {{"51", std::nullopt, "sales_app", "app01", "SalesWeb", "sleeping", std::nullopt,
                std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, std::nullopt},
               {"53", "Sales", "maria", "pc17", "console", "running", "suspended", "UPDATE",
                "15", "5230", "51", "LCK_M_X", "5210", "UPDATE dbo.Orders SET Status = 'x'"}}),
       "{\"ok\":true,\"columns\":[{\"name\":\"spid\",\"type\":\"smallint\",\"nullable\":true},"
       "{\"name\":\"database_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"login_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"host_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"program_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"session_status\",\"type\":\"nvarchar(30)\",\"nullable\":true},"
       "{\"name\":\"request_status\",\"type\":\"nvarchar(30)\",\"nullable\":true},"
       "{\"name\":\"command\",\"type\":\"nvarchar(32)\",\"nullable\":true},"
       "{\"name\":\"cpu_time\",\"type\":\"int\",\"nullable\":true},"
       "{\"name\":\"total_elapsed_time\",\"type\":\"int\",\"nullable\":true},"
       "{\"name\":\"blocking_session_id\",\"type\":\"smallint\",\"nullable\":true},"
       "{\"name\":\"wait_type\",\"type\":\"nvarchar(60)\",\"nullable\":true},"
       "{\"name\":\"wait_time\",\"type\":\"int\",\"nullable\":true},"
       "{\"name\":\"statement\",\"type\":\"nvarchar(max)\",\"nullable\":true}],"
       "\"rows\":[[51,null,\"sales_app\",\"app01\",\"SalesWeb\",\"sleeping\",null,null,null,null,"
       "null,null,null,null],[53,\"Sales\",\"maria\",\"pc17\",\"console\",\"running\","
       "\"suspended\",\"UPDATE\",15,5230,51,\"LCK_M_X\",5210,\"UPDATE dbo.Orders SET Status = "
       "'x'\"]],\"row_count\":2,\"error\":null}"},
      // Nothing blocked: the nine columns and no rows.
      {"blocking", kBlockingQuery,
       result({{"spid", "smallint", false}, {"blocked_by", "smallint"},
               {"database_name", "nvarchar(128)"}, {"wait_type", "nvarchar(60)"},
               {"wait_time", "int"}, {"command", "nvarchar(32)"},
               {"login_name", "nvarchar(128)"}, {"host_name", "nvarchar(128)"},
               {"statement", "nvarchar(max)"}},
              {}),
       "{\"ok\":true,\"columns\":[{\"name\":\"spid\",\"type\":\"smallint\",\"nullable\":true},"
       "{\"name\":\"blocked_by\",\"type\":\"smallint\",\"nullable\":true},"
       "{\"name\":\"database_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"wait_type\",\"type\":\"nvarchar(60)\",\"nullable\":true},"
       "{\"name\":\"wait_time\",\"type\":\"int\",\"nullable\":true},"
       "{\"name\":\"command\",\"type\":\"nvarchar(32)\",\"nullable\":true},"
       "{\"name\":\"login_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"host_name\",\"type\":\"nvarchar(128)\",\"nullable\":true},"
       "{\"name\":\"statement\",\"type\":\"nvarchar(max)\",\"nullable\":true}],\"rows\":[],"
       "\"row_count\":0,\"error\":null}"},
      {"waits", kWaitsQuery,
       result({{"wait_type", "nvarchar(60)", false}, {"waiting_tasks_count", "bigint", false},
               {"wait_time_ms", "bigint", false}, {"max_wait_time_ms", "bigint", false},
               {"signal_wait_time_ms", "bigint", false}},
              {{"PAGEIOLATCH_SH", "1204", "98231", "1520", "311"}}),
       "{\"ok\":true,\"columns\":[{\"name\":\"wait_type\",\"type\":\"nvarchar(60)\","
       "\"nullable\":true},{\"name\":\"waiting_tasks_count\",\"type\":\"bigint\","
       "\"nullable\":true},{\"name\":\"wait_time_ms\",\"type\":\"bigint\",\"nullable\":true},"
       "{\"name\":\"max_wait_time_ms\",\"type\":\"bigint\",\"nullable\":true},"
       "{\"name\":\"signal_wait_time_ms\",\"type\":\"bigint\",\"nullable\":true}],"
       "\"rows\":[[\"PAGEIOLATCH_SH\",1204,98231,1520,311]],\"row_count\":1,\"error\":null}"},
      {"expensive", kExpensiveQuery,
       result({{"database_name", "nvarchar(128)"}, {"query_text", "nvarchar(4000)"},
               {"total_elapsed_time", "bigint", false}, {"total_worker_time", "bigint", false},
               {"execution_count", "bigint", false}, {"avg_elapsed_time", "bigint"}},
              {{"Sales", "SELECT * FROM dbo.Orders", "900000", "450000", "3", "300000"}}),
       "{\"ok\":true,\"columns\":[{\"name\":\"database_name\",\"type\":\"nvarchar(128)\","
       "\"nullable\":true},{\"name\":\"query_text\",\"type\":\"nvarchar(4000)\",\"nullable\":true},"
       "{\"name\":\"total_elapsed_time\",\"type\":\"bigint\",\"nullable\":true},"
       "{\"name\":\"total_worker_time\",\"type\":\"bigint\",\"nullable\":true},"
       "{\"name\":\"execution_count\",\"type\":\"bigint\",\"nullable\":true},"
       "{\"name\":\"avg_elapsed_time\",\"type\":\"bigint\",\"nullable\":true}],"
       "\"rows\":[[\"Sales\",\"SELECT * FROM dbo.Orders\",900000,450000,3,300000]],"
       "\"row_count\":1,\"error\":null}"},
  };
  // The four views run one after another against the same server.
  for (const auto& c : cases) {
    // Names the view in any failure message from this round.
    SCOPED_TRACE(c.view);
    // The answer is tied to the statement's text, so it must be set before the call that sends it.
    Respond(c.sql, {c.answer});
    // The settings' database plays no part: every view reads master.
    EXPECT_EQ(Activity(c.view, Conn(",\"database\":\"Sales\"")), c.expected);
    // The newest journal entry is the session of the call just made.
    const auto j = Journal().back();
    // Checked on the login itself, so the session starts in master rather than switching to it
    // later.
    EXPECT_EQ(j.login.database, "master");
    std::vector<std::string> sent = kOpening;
    sent.push_back(c.sql);
    // Comparing the full list also proves that no further batch was sent, such as one that changes
    // the database.
    EXPECT_EQ(j.batches, sent);
  }
}

// The view is judged first: a wrong one is reported even when the settings are unusable, and
// no connection is made.
TEST_F(ActivityTest, ArgumentsAreCheckedBeforeConnecting) {
  // View names are case-sensitive, so "Sessions" is unknown. The message repeats the name as given
  // and lists the accepted ones.
  const std::string unknown = "unknown activity view: Sessions (sessions|waits|expensive|blocking)";
  EXPECT_EQ(Activity("Sessions", "not json"), envelope(unknown));
  EXPECT_EQ(Activity("Sessions"), envelope(unknown));
  // The trailing blank is not trimmed: it is part of the unknown name, which is why the expected
  // message has two spaces before the bracket.
  EXPECT_EQ(Activity("sessions ", "{}"),
            envelope("unknown activity view: sessions  (sessions|waits|expensive|blocking)"));
  // With a valid view the settings are looked at next, and now their fault is the one reported.
  EXPECT_EQ(Activity("waits", "not json"), envelope("conn_json is not valid JSON"));
  // An empty view and a null one give the same answer, that of a missing parameter and not of an
  // unknown view.
  EXPECT_EQ(Activity(""), envelope("missing required parameter: view"));
  EXPECT_EQ(Activity(nullptr), envelope("missing required parameter: view"));
  // Null settings count as missing, which is a different message from settings that are not JSON.
  EXPECT_EQ(take(zelk_core_activity(nullptr, "sessions")),
            envelope("missing required parameter: conn_json"));
  // Covers all the calls above: not one of them reached the server.
  EXPECT_TRUE(Journal().empty());
}

// The session opens and then the server refuses the statement. The answer keeps the row-set shape,
// with empty columns and rows, instead of the short envelope used when no session could be opened.
TEST_F(ActivityTest, RefusedListingIsTheCommandsOwnAnswer) {
  Respond(kWaitsQuery,
          {zts::Item::Error(300, 14, 1,
                            "VIEW SERVER STATE permission was denied on object 'server', "
                            "database 'master'.")});
  // The error came before any result set, so there are no columns to report. The server's message
  // is followed by its number, severity, state and line.
  EXPECT_EQ(Activity("waits"),
            "{\"ok\":false,\"columns\":[],\"rows\":[],\"row_count\":0,\"error\":\"VIEW SERVER "
            "STATE permission was denied on object 'server', database 'master'. (msg 300, "
            "severity 14, state 1, line 1)\"}");
  // The last-error call must give the same text as the answer's error member.
  EXPECT_STREQ(zelk_core_last_error(),
               "VIEW SERVER STATE permission was denied on object 'server', database "
               "'master'. (msg 300, severity 14, state 1, line 1)");
}

// A failed login leaves nothing to list, so the answer is the bare envelope without columns, rows
// or row_count.
TEST_F(ActivityTest, SessionThatCannotOpenIsTheEnvelope) {
  zts::Scenario sc;
  // This server knows the login u with password p, so the password "bad" used below is refused.
  sc.logins = {{"u", "p"}};
  Serve(sc);
  EXPECT_EQ(Activity("waits", Conn("", "u", "bad")),
            envelope("Login failed for user 'u'. (msg 18456, severity 14, state 1, line 1)"));
}

// More rows than the cap: the first 1000, the rest read and dropped, still ok.
TEST_F(ActivityTest, RowCapKeepsTheFirstRows) {
  // The single row is repeated 1500 times, which is 500 more than the cap.
  Respond(kWaitsQuery,
          {result({{"wait_type", "varchar(120)", false}, {"n", "int", false}}, {{"W", "7"}}, 1500)});
  const std::string a = Activity("waits");
  // row_count tells how many rows were kept, not how many the server sent.
  EXPECT_EQ(root_int(a, "row_count"), 1000);
  EXPECT_NE(a.find("\"ok\":true,"), std::string::npos);
  // The text is matched across the end of the rows array, so nothing may stand between the rows
  // and row_count, and error stays null although rows were dropped.
  EXPECT_NE(a.find("],\"row_count\":1000,\"error\":null}"), std::string::npos);
  size_t rows = 0;
  // Counts the rows in the text itself, so a row_count that disagrees with the array would be
  // noticed.
  for (size_t at = a.find("[\"W\",7]"); at != std::string::npos; at = a.find("[\"W\",7]", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 1000u);
  // The session was still in step: the next command on a new session works.
  EXPECT_EQ(root_int(Activity("waits"), "row_count"), 1000);
}

// A listing the server does not finish is a failure, never a shorter list reported as ok.
TEST_F(ActivityTest, UnfinishedListingFails) {
  // The connection breaks after 3 of 50 rows, well below the cap.
  Respond(kWaitsQuery, {zts::Item::DropAfterRows(
                           zts::ResultSet{{{"wait_type", "varchar(120)", false}}, {{"W"}}, 50}, 3)});
  // Here the rows arrive completely and the server then reports an error, so the connection itself
  // stays up.
  Respond(kExpensiveQuery,
          {result({{"database_name", "varchar(10)"}}, {{"Sales"}, {"master"}}),
           zts::Item::Error(8134, 16, 1, "Divide by zero error encountered.")});
  // Dropped while the rows beyond the cap are being read off: the kept rows are not the list.
  Respond(kBlockingQuery, {zts::Item::DropAfterRows(
                              zts::ResultSet{{{"spid", "int", false}}, {{"1"}}, 5000}, 1200)});
  // The break comes after 1200 of 5000 rows, when the first 1000 are already kept and the others
  // are being discarded. Stopping at the cap without reading on would miss it and report ok.
  const std::string beyond = Activity("blocking");
  // On failure only the first 200 characters are printed, because the answer can hold a thousand
  // rows.
  EXPECT_NE(beyond.find("\"ok\":false,"), std::string::npos) << beyond.substr(0, 200);
  // A lost connection is reported with "(dberr=", while the errors sent by the server itself carry
  // "(msg".
  EXPECT_NE(beyond.find("(dberr="), std::string::npos);

  const std::string dropped = Activity("waits");
  // Checked in both directions: ok must not be true anywhere in the answer, and it must be present
  // as false.
  EXPECT_EQ(dropped.find("\"ok\":true"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("\"ok\":false,"), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("(dberr="), std::string::npos) << dropped;

  // Rows received before the error stay in the answer and are counted, so a caller has to look at
  // ok, not at row_count, to know whether the list is complete.
  EXPECT_EQ(Activity("expensive"),
            "{\"ok\":false,\"columns\":[{\"name\":\"database_name\",\"type\":\"varchar(10)\","
            "\"nullable\":true}],\"rows\":[[\"Sales\"],[\"master\"]],\"row_count\":2,"
            "\"error\":\"Divide by zero error encountered. (msg 8134, severity 16, state 1, "
            "line 1)\"}");
}

}  // namespace
