// The administration command end to end: every listing kind's statement, database and row cap,
// job control's statements and answers, and every refusal made before connecting; and the demo
// catalogue answering every monitoring and administration command as the library sends it.
#include "e2e_fixture.h"

using namespace e2e;

namespace {

// This text and the ones below are compared with what the library sends character for character,
// so a change of one space in the library's SQL must be made here too. The join only matches an
// activity row of the newest agent session that has a start and no stop: a running job finds one
// and gets status 1, any other job finds none and gets 4.
constexpr char kJobsQuery[] =
    "SELECT j.job_id, j.name, j.enabled, j.description, j.date_created, CASE WHEN s.job_id "
    "IS NULL THEN 4 ELSE 1 END AS current_execution_status FROM msdb.dbo.sysjobs j LEFT JOIN "
    "msdb.dbo.sysjobactivity s ON s.job_id = j.job_id AND s.session_id = (SELECT "
    "MAX(session_id) FROM msdb.dbo.sysjobactivity) AND s.start_execution_date IS NOT NULL "
    "AND s.stop_execution_date IS NULL ORDER BY j.name";
// Role membership is joined without grouping, so a login in two server roles comes back as two
// rows, and a login in none keeps one row with a null default_server_role.
constexpr char kLoginsQuery[] =
    "SELECT sp.name, sp.type_desc, sp.is_disabled, sp.create_date, sp.default_database_name, "
    "dl.name AS default_server_role FROM sys.server_principals sp LEFT JOIN "
    "sys.server_role_members rm ON rm.member_principal_id = sp.principal_id LEFT JOIN "
    "sys.server_principals dl ON dl.principal_id = rm.role_principal_id WHERE sp.type IN "
    "('S','U','G') ORDER BY sp.name";
// Holds no $ because the procedure is named with its own database: the text is the same whatever
// database the caller gives.
constexpr char kErrorLogQuery[] =
    "EXEC master.sys.xp_readerrorlog 0, 1, N'', N''";
// Every $ stands for the database, bracket-quoted.
constexpr char kDbUsersTemplate[] =
    "SELECT dp.name, dp.type_desc, dp.authentication_type_desc, ISNULL(STRING_AGG(rp.name, "
    "', ') WITHIN GROUP (ORDER BY rp.name), '') AS roles FROM $.sys.database_principals dp "
    "LEFT JOIN $.sys.database_role_members rm ON rm.member_principal_id = dp.principal_id "
    "LEFT JOIN $.sys.database_principals rp ON rp.principal_id = rm.role_principal_id WHERE "
    "dp.type IN ('S','U','G') GROUP BY dp.name, dp.type_desc, dp.authentication_type_desc "
    "ORDER BY dp.name";
// All four views carry the $ prefix, so the statement reads the wanted database even if the
// session stands elsewhere. The TOP (100) matches the querystore cap in RowCaps, which is still
// tested on its own because the test server sends its rows without regard to TOP.
constexpr char kQueryStoreTemplate[] =
    "SELECT TOP (100) q.query_id, p.plan_id, SUBSTRING(qt.query_sql_text, 1, 4000) AS "
    "query_sql_text, rs.count_executions, rs.avg_duration, rs.avg_cpu_time, "
    "rs.avg_logical_io_reads FROM $.sys.query_store_runtime_stats rs JOIN "
    "$.sys.query_store_plan p ON p.plan_id = rs.plan_id JOIN $.sys.query_store_query q ON "
    "q.query_id = p.query_id JOIN $.sys.query_store_query_text qt ON qt.query_text_id = "
    "q.query_text_id ORDER BY rs.avg_duration DESC";
// The columns behind this answer are declared not nullable, yet it says "nullable":true: listings
// report every column here as nullable, unlike the batch runner, which passes the declared value
// on.
constexpr char kOneRow[] =
    "{\"ok\":true,\"columns\":[{\"name\":\"n\",\"type\":\"int\",\"nullable\":true}],"
    "\"rows\":[[1]],\"row_count\":1,\"error\":null}";

// Fills a template with an identifier that must already be bracket-quoted, since no "]" is doubled
// here. The awkward name is therefore passed as "[Q]]1'24]", written out in the test so that the
// expected text does not lean on the library's own quoting. A template can hold no $ for any other
// purpose.
std::string with_database(const char* tmpl, const std::string& ident) {
  std::string out;
  for (const char* p = tmpl; *p; ++p) {
    if (*p == '$') {
      out += ident;
    } else {
      out += *p;
    }
  }
  return out;
}

// A database whose name holds both characters that quoting must double.
constexpr char kAwkwardName[] = "Q]1'24";

// Gives each test a fresh server that knows four databases but has no answers for the listings
// yet. A test registers those itself, before it calls Admin, because the call connects, sends and
// reads its answer in one go.
class AdminTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    // The names stand here as they are, without brackets or doubling; quoting belongs to the
    // statement text alone.
    sc.databases = {"master", "msdb", "Sales", kAwkwardName};
    Serve(sc);
  }
  // Runs one administration command and returns its JSON answer. The extra text is added to the
  // connection settings as further members, so it must begin with a comma, as in
  // ",\"database\":\"Sales\"". Both database and arg may be null, and the tests use that to reach
  // the fallbacks.
  std::string Admin(const char* kind, const char* database, const char* arg,
                    const std::string& extra = "") {
    return take(zelk_core_admin(Conn(extra).c_str(), kind, database, arg));
  }
};

// One listing call with what must come of it. A database can be given in two places, as the
// argument and inside extra, and the last two fields say which one won.
struct ListingCase {
  const char* name;
  const char* kind;
  const char* database;
  const char* extra;
  std::string sql;
  // The plain name of the database the session must be on, so for the awkward name it is Q]1'24
  // while the statement holds [Q]]1'24].
  std::string session_database;
};

// The db_users cases fix the order in which a database is chosen: the argument first, then the
// settings when the argument is empty or null, and master when neither gives one. With Sales as
// the argument and msdb in the settings, the session and the statement must both name Sales.
TEST_F(AdminTest, ListingsSendTheirStatementToTheirDatabase) {
  const ListingCase cases[] = {
      // These three read their own database whatever is given.
      {"jobs", "jobs", "Sales", ",\"database\":\"Sales\"", kJobsQuery, "msdb"},
      {"logins", "logins", "Sales", "", kLoginsQuery, "master"},
      {"errorlog", "errorlog", nullptr, ",\"database\":\"Sales\"", kErrorLogQuery, "master"},
      {"db_users of the argument", "db_users", "Sales", ",\"database\":\"msdb\"",
       with_database(kDbUsersTemplate, "[Sales]"), "Sales"},
      {"db_users of the settings", "db_users", "", ",\"database\":\"Sales\"",
       with_database(kDbUsersTemplate, "[Sales]"), "Sales"},
      {"db_users of master", "db_users", nullptr, "", with_database(kDbUsersTemplate, "[master]"),
       "master"},
      {"querystore", "querystore", "Sales", "", with_database(kQueryStoreTemplate, "[Sales]"),
       "Sales"},
      // A legal name may hold "]" and "'": the brackets double the one, the USE too.
      {"db_users of a name with ] and '", "db_users", kAwkwardName, "",
       with_database(kDbUsersTemplate, "[Q]]1'24]"), kAwkwardName},
      {"querystore of a name with ] and '", "querystore", kAwkwardName, "",
       with_database(kQueryStoreTemplate, "[Q]]1'24]"), kAwkwardName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is tied to the exact expected text, so a statement that differs would not get
    // this row back.
    Respond(c.sql, {result({{"n", "int", false}}, {{"1"}})});
    // A listing has no use for the last argument; passing a text that is not JSON shows that it
    // does not disturb the call.
    EXPECT_EQ(Admin(c.kind, c.database, "ignored", c.extra), kOneRow);
    // The canned row looks the same from any database, so the session's database needs this check
    // of its own.
    ExpectSent(c.session_database, c.sql);
  }
}

// Each kind keeps its own cap: more rows than it are read and dropped, the answer stays ok.
TEST_F(AdminTest, RowCaps) {
  // The cap is the number of rows that may reach the answer, not the number the server sends.
  struct {
    const char* kind;
    std::string sql;
    int64_t cap;
  } cases[] = {
      {"jobs", kJobsQuery, 1000},
      {"errorlog", kErrorLogQuery, 2000},
      {"querystore", with_database(kQueryStoreTemplate, "[Sales]"), 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The last argument repeats the one row, so the server always sends 500 more than the cap: for
    // querystore 600 rows go out and 100 must come back.
    Respond(c.sql, {result({{"n", "int", false}}, {{"1"}}, c.cap + 500)});
    const std::string a = Admin(c.kind, "Sales", nullptr);
    // Only the start is compared and only 200 characters are printed on failure, since an answer
    // can hold up to 2000 rows.
    EXPECT_EQ(a.rfind("{\"ok\":true,", 0), 0u) << a.substr(0, 200);
    // The count covers the rows kept: errorlog gets 2500 from the server and must report 2000.
    EXPECT_EQ(root_int(a, "row_count"), c.cap);
  }
}

// Pins how values are written as well as the columns: sysname is reported as nvarchar(128), the
// integer types become JSON numbers, a datetime gets a "T" in place of its space, and NULL becomes
// a JSON null instead of an empty text.
TEST_F(AdminTest, JobsAnswerWithTheirStatus) {
  // The first job is running and has a description, the second is idle with none, so each status
  // and both forms of a nullable text are covered by two rows.
  Respond(kJobsQuery,
          {result({{"job_id", "uniqueidentifier", false}, {"name", "sysname", false},
                   {"enabled", "tinyint", false}, {"description", "nvarchar(512)"},
                   {"date_created", "datetime", false},
                   {"current_execution_status", "int", false}},
                  {{"7A1E0C2B-3D4F-4A5B-8C6D-0E1F2A3B4C5D", "Sales - nightly backup", "1",
                    "Full backup of Sales", "2023-01-09 08:30:00.000", "1"},
                   {"9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E", "Sales - refresh statistics", "0",
                    std::nullopt, "2023-02-01 12:00:00.000", "4"}})});
  EXPECT_EQ(Admin("jobs", nullptr, nullptr),
            "{\"ok\":true,\"columns\":[{\"name\":\"job_id\",\"type\":\"uniqueidentifier\",\"nullable\":"
            "true},{\"name\":\"name\",\"type\":\"nvarchar(128)\",\"nullable\":true},{\"name\":"
            "\"enabled\",\"type\":\"tinyint\",\"nullable\":true},{\"name\":\"description\","
            "\"type\":\"nvarchar(512)\",\"nullable\":true},{\"name\":\"date_created\",\"type\":"
            "\"datetime\",\"nullable\":true},{\"name\":\"current_execution_status\",\"type\":"
            "\"int\",\"nullable\":true}],\"rows\":[[\"7A1E0C2B-3D4F-4A5B-8C6D-0E1F2A3B4C5D\","
            "\"Sales - nightly backup\",1,\"Full backup of Sales\",\"2023-01-09T08:30:00.000\","
            "1],[\"9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E\",\"Sales - refresh statistics\",0,null,"
            "\"2023-02-01T12:00:00.000\",4]],\"row_count\":2,\"error\":null}");
}

TEST_F(AdminTest, RefusedListingIsTheCommandsOwnAnswer) {
  Respond(kErrorLogQuery,
          {zts::Item::Error(229, 14, 5,
                            "The EXECUTE permission was denied on the object 'xp_readerrorlog', "
                            "database 'mssqlsystemresource', schema 'sys'.")});
  EXPECT_EQ(Admin("errorlog", nullptr, nullptr),
            "{\"ok\":false,\"columns\":[],\"rows\":[],\"row_count\":0,\"error\":\"The EXECUTE "
            "permission was denied on the object 'xp_readerrorlog', database "
            "'mssqlsystemresource', schema 'sys'. (msg 229, severity 14, state 5, line 1)\"}");
}

// Builds the whole expected answer of job control. Both texts are pasted in without JSON escaping,
// so they must hold no double quote or backslash; a single quote needs none. The error is ignored
// when ok is true, and messages stays empty even on failure, where the server's text is found in
// error.
std::string job_answer(bool ok, const std::string& sql, const std::string& error = "") {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"sql\":\"" + sql +
         "\",\"error\":" + (ok ? "null" : "\"" + error + "\"") + ",\"messages\":[]}";
}

// The cases show that the order of the members does not matter, that an unknown member is ignored,
// and that a quote in the id is doubled: it's becomes N'it''s'. Enable and disable share one
// procedure and differ only in the value of @enabled.
TEST_F(AdminTest, JobControlRunsTheAgentProcedureInMsdb) {
  const char kJob[] = "7A1E0C2B-3D4F-4A5B-8C6D-0E1F2A3B4C5D";
  struct {
    std::string arg;
    std::string sql;
  } cases[] = {
      {"{\"job_id\":\"" + std::string(kJob) + "\",\"action\":\"start\"}",
       "EXEC msdb.dbo.sp_start_job @job_id = N'" + std::string(kJob) + "'"},
      {"{\"action\":\"stop\",\"job_id\":\"" + std::string(kJob) + "\"}",
       "EXEC msdb.dbo.sp_stop_job @job_id = N'" + std::string(kJob) + "'"},
      {"{\"job_id\":\"" + std::string(kJob) + "\",\"action\":\"enable\",\"extra\":1}",
       "EXEC msdb.dbo.sp_update_job @job_id = N'" + std::string(kJob) + "', @enabled = 1"},
      {"{\"job_id\":\"" + std::string(kJob) + "\",\"action\":\"disable\"}",
       "EXEC msdb.dbo.sp_update_job @job_id = N'" + std::string(kJob) + "', @enabled = 0"},
      {"{\"job_id\":\"it's\",\"action\":\"start\"}",
       "EXEC msdb.dbo.sp_start_job @job_id = N'it''s'"},
      // The first of a repeated member counts.
      {"{\"job_id\":\"first\",\"job_id\":\"second\",\"action\":\"start\",\"action\":\"x\"}",
       "EXEC msdb.dbo.sp_start_job @job_id = N'first'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    // A procedure that succeeds sends back just its return status and no result set, and that must
    // be enough for an ok answer.
    zts::Responder r{c.sql, false, {zts::Item::ReturnStatus(0)}, true};
    server_->AddResponder(r);
    // Sales is given as the database and must have no effect: the answer repeats the statement,
    // and the session checked next is on msdb.
    EXPECT_EQ(Admin("job_control", "Sales", c.arg.c_str()), job_answer(true, c.sql));
    ExpectSent("msdb", c.sql);
  }
}

// The error is followed by a return status of 1, as from a procedure that gives up. The answer
// must carry the error's text and still show the statement that was tried.
TEST_F(AdminTest, JobTheServerRefuses) {
  const std::string sql =
      "EXEC msdb.dbo.sp_start_job @job_id = N'00000000-0000-0000-0000-000000000000'";
  server_->AddResponder({sql, false,
                         {zts::Item::Error(14262, 16, 1,
                                           "The specified @job_id "
                                           "('00000000-0000-0000-0000-000000000000') does not "
                                           "exist."),
                          zts::Item::ReturnStatus(1)},
                         true});
  EXPECT_EQ(Admin("job_control", nullptr,
                  "{\"job_id\":\"00000000-0000-0000-0000-000000000000\",\"action\":\"start\"}"),
            job_answer(false, sql,
                       "The specified @job_id ('00000000-0000-0000-0000-000000000000') does not "
                       "exist. (msg 14262, severity 16, state 1, line 1)"));
}

// Every check of the kind, the database and job control's argument comes before a session;
// where an argument has several faults, the earlier check names it.
TEST_F(AdminTest, RefusalsComeBeforeAnyConnection) {
  // An id of 200 characters is longer than the library accepts, while the action is a good one, so
  // the length alone causes the refusal.
  const std::string long_id = "{\"job_id\":\"" + std::string(200, '7') + "\",\"action\":\"start\"}";
  // Holds two faults, the length and an unknown action. The expected error is the one for the
  // length, which proves that it is checked before the action is looked up.
  const std::string long_id_bad_action =
      "{\"job_id\":\"" + std::string(200, '7') + "\",\"action\":\"START\"}";
  // The quotes carry backslashes because the text is compared with the raw JSON answer, where they
  // stand escaped.
  const char kNotJson[] =
      "arg must be JSON: {\\\"job_id\\\":\\\"...\\\",\\\"action\\\":\\\"start|stop|enable|"
      "disable\\\"}";
  // Read together, the job control cases fix the order of its checks: an argument that is missing
  // or empty, text that does not parse, members that are absent or not strings, an id or action
  // that is too long or holds control characters, and last an action that is not known. So
  // {"job_id":5,"action":"START"} is refused for its id, not for its action.
  struct {
    const char* kind;
    const char* database;
    const char* arg;
    std::string error;
  } cases[] = {
      {"Jobs", nullptr, nullptr,
       "unknown admin kind: Jobs (jobs|job_control|logins|db_users|errorlog|querystore)"},
      {"db_users", "a\x01", nullptr, "invalid database"},
      {"querystore", "a\tb", nullptr, "invalid database"},
      {"job_control", nullptr, nullptr, "job_control requires arg JSON"},
      {"job_control", nullptr, "", "job_control requires arg JSON"},
      {"job_control", nullptr, "not json", kNotJson},
      {"job_control", nullptr, "{\"job_id\":\"a\",\"action\":\"start\"", kNotJson},
      {"job_control", nullptr, "[{\"job_id\":\"a\",\"action\":\"start\"}]",
       "job_id and action required"},
      {"job_control", nullptr, "{}", "job_id and action required"},
      {"job_control", nullptr, "{\"job_id\":5,\"action\":\"start\"}",
       "job_id and action required"},
      {"job_control", nullptr, "{\"job_id\":5,\"action\":\"START\"}",
       "job_id and action required"},
      {"job_control", nullptr, "{\"job_id\":\"a\"}", "job_id and action required"},
      {"job_control", nullptr, "{\"Job_id\":\"a\",\"action\":\"start\"}",
       "job_id and action required"},
      // The first job_id is a number: the text after it does not count.
      {"job_control", nullptr, "{\"job_id\":5,\"job_id\":\"a\",\"action\":\"start\"}",
       "job_id and action required"},
      {"job_control", nullptr, "{\"job_id\":\"a\",\"action\":\"START\"}",
       "unknown job action: START"},
      {"job_control", nullptr, "{\"job_id\":\"a\",\"action\":\"it's\"}",
       "unknown job action: it's"},
      {"job_control", nullptr, long_id.c_str(), "invalid job id/action"},
      {"job_control", nullptr, long_id_bad_action.c_str(), "invalid job id/action"},
      {"job_control", nullptr, "{\"job_id\":\"a\\u0001\",\"action\":\"start\"}",
       "invalid job id/action"},
      // A NUL would cut the text that reaches the server.
      {"job_control", nullptr, "{\"job_id\":\"a\\u0000' OR 1=1\",\"action\":\"start\"}",
       "invalid job id/action"},
      {"job_control", nullptr, "{\"job_id\":\"a\",\"action\":\"start\\u0000x\"}",
       "invalid job id/action"},
      {"", nullptr, nullptr, "missing required parameter: kind"},
  };
  for (const auto& c : cases) {
    // The kind names the case only when there is no argument, because a null pointer cannot be
    // used as the trace text.
    SCOPED_TRACE(c.arg ? c.arg : c.kind);
    EXPECT_EQ(Admin(c.kind, c.database, c.arg), envelope(c.error));
  }
  // The settings are read first.
  EXPECT_EQ(take(zelk_core_admin("{\"host\":\"h\"}", "Jobs", nullptr, nullptr)),
            envelope("conn_json.user is required"));
  // The kind is a valid one here, so the missing settings are the only thing left to refuse.
  EXPECT_EQ(take(zelk_core_admin(nullptr, "jobs", nullptr, nullptr)),
            envelope("missing required parameter: conn_json"));
  // One check at the end covers every call above, since they all share this server: a single
  // connection attempt would have left an entry.
  EXPECT_TRUE(Journal().empty());
}

}  // namespace

namespace {

// Serves the demo catalogue from the file named at build time. The row counts and values expected
// below come from that file, so an edit to it has to be matched here.
class DemoAdminTest : public ServerTest {
 protected:
  void SetUp() override { Serve(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO)); }
  // Puts Sales in the settings, so commands that fall back on them work on Sales when their
  // database argument is null.
  std::string Demo() const { return Conn(",\"database\":\"Sales\"", "sa", "Demo#2024"); }
};

// A value of the answer's rows, or the empty text.
std::string cell(const std::string& answer, size_t row, size_t col) {
  // A parse failure or a row or column out of range needs no test of its own: yyjson passes the
  // null along, none of the type checks match it, and the result stays empty. A boolean or a
  // fraction also comes back empty.
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  std::string out;
  yyjson_val* v = yyjson_arr_get(yyjson_arr_get(yyjson_obj_get(yyjson_doc_get_root(d), "rows"), row), col);
  if (yyjson_is_str(v)) out = yyjson_get_str(v);
  if (yyjson_is_int(v)) out = std::to_string(yyjson_get_sint(v));
  // Spelled out so that a NULL can be told from a missing cell, which gives the empty text. A
  // string value "null" would look the same.
  if (yyjson_is_null(v)) out = "null";
  // Must come after the copy into out, because the string yyjson hands over lies inside the
  // document.
  yyjson_doc_free(d);
  return out;
}

// Relies on ok being the first member and on the answer having no spaces.
bool ok(const std::string& answer) { return answer.rfind("{\"ok\":true,", 0) == 0; }

// Later checks pick answers by index, so a new case belongs at the end of the table; one put in
// the middle would shift cases[4], [9] and [11] to other listings. The 42 MB expected for the data
// file is 8192 - 2760 = 5432 pages of 8 KB, about 42.4 MB, in whole megabytes.
TEST_F(DemoAdminTest, EveryListingIsAnswered) {
  // Every command runs while this table is being filled, before the first check. The two history
  // cases differ in a way worth keeping: a null database gives 5 rows and Sales gives 4, so
  // history does not fall back on the settings' database as files does.
  struct {
    const char* name;
    std::string answer;
    int64_t rows;
  } cases[] = {
      {"sessions", take(zelk_core_activity(Demo().c_str(), "sessions")), 5},
      {"blocking", take(zelk_core_activity(Demo().c_str(), "blocking")), 2},
      {"waits", take(zelk_core_activity(Demo().c_str(), "waits")), 5},
      {"expensive", take(zelk_core_activity(Demo().c_str(), "expensive")), 4},
      {"files of Sales", take(zelk_core_storage(Demo().c_str(), nullptr, "files", nullptr)), 2},
      {"files of master", take(zelk_core_storage(Demo().c_str(), "master", "files", nullptr)), 2},
      {"shrink", take(zelk_core_storage(Demo().c_str(), nullptr, "shrink", "Sales_log")), 1},
      {"history", take(zelk_core_storage(Demo().c_str(), nullptr, "history", nullptr)), 5},
      {"history of Sales", take(zelk_core_storage(Demo().c_str(), "Sales", "history", nullptr)), 4},
      {"jobs", take(zelk_core_admin(Demo().c_str(), "jobs", nullptr, nullptr)), 2},
      {"logins", take(zelk_core_admin(Demo().c_str(), "logins", nullptr, nullptr)), 4},
      {"db_users", take(zelk_core_admin(Demo().c_str(), "db_users", nullptr, nullptr)), 4},
      {"errorlog", take(zelk_core_admin(Demo().c_str(), "errorlog", nullptr, nullptr)), 10},
      {"querystore", take(zelk_core_admin(Demo().c_str(), "querystore", "Sales", nullptr)), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ok(c.answer)) << c.answer.substr(0, 300);
    EXPECT_EQ(root_int(c.answer, "row_count"), c.rows);
  }
  // Idle sessions are listed; the blocking chain runs 54 -> 53 -> 52.
  EXPECT_EQ(cell(cases[0].answer, 0, 0), "51");
  EXPECT_EQ(cell(cases[0].answer, 0, 6), "null");
  // Three sessions in the chain give two rows, one for each link.
  EXPECT_EQ(cell(cases[1].answer, 0, 1), "52");
  EXPECT_EQ(cell(cases[1].answer, 1, 1), "53");
  // Space use of the Sales data file: 8192 pages, 2760 used, 42 MB free.
  EXPECT_EQ(cell(cases[4].answer, 0, 4), "42");
  // One job running (1), one idle (4).
  EXPECT_EQ(cell(cases[9].answer, 0, 5), "1");
  EXPECT_EQ(cell(cases[9].answer, 1, 5), "4");
  // Two roles of one user are joined into a single cell in name order, so the user still takes one
  // row.
  EXPECT_EQ(cell(cases[11].answer, 3, 3), "db_datareader, db_datawriter");
}

// The database argument is null in both backups, so the BACKUP statement takes Sales from the
// settings.
TEST_F(DemoAdminTest, BackupAndJobControl) {
  const std::string backup =
      take(zelk_core_storage(Demo().c_str(), nullptr, "backup", "/var/opt/mssql/backup/Sales.bak"));
  // Compares only the beginning, up to the first message, because the messages that follow hold
  // figures from the demo catalogue.
  EXPECT_EQ(backup.rfind(
                "{\"ok\":true,\"columns\":[],\"rows\":[],\"sql\":\"BACKUP DATABASE [Sales] TO "
                "DISK = N'/var/opt/mssql/backup/Sales.bak' WITH INIT, COMPRESSION, STATS = 10\","
                "\"error\":null,\"messages\":[{\"type\":\"info\",",
                0),
            0u)
      << backup;
  EXPECT_NE(backup.find("\"text\":\"BACKUP DATABASE successfully processed"), std::string::npos)
      << backup;
  // The capture is not tied to a session or an answer, so it is read before the next command can
  // change it.
  EXPECT_EQ(zk_cap()->msg_count, 13);
  const std::string refused =
      take(zelk_core_storage(Demo().c_str(), nullptr, "backup", "/nonexistent/Sales.bak"));
  EXPECT_NE(refused.find("\"ok\":false,"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Cannot open backup device '/nonexistent/Sales.bak'."),
            std::string::npos) << refused;

  // Pastes the id and the action into JSON unescaped, which is enough for the plain values used
  // below.
  const auto control = [&](const char* id, const char* action) {
    const std::string arg =
        std::string("{\"job_id\":\"") + id + "\",\"action\":\"" + action + "\"}";
    return take(zelk_core_admin(Demo().c_str(), "job_control", nullptr, arg.c_str()));
  };
  const char kNightly[] = "7A1E0C2B-3D4F-4A5B-8C6D-0E1F2A3B4C5D";
  const char kStatistics[] = "9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E";
  EXPECT_TRUE(ok(control(kStatistics, "start")));
  // The demo answers by statement and keeps no job state: after this stop, the start of the same
  // job further down is still refused as already running.
  EXPECT_TRUE(ok(control(kNightly, "stop")));
  EXPECT_TRUE(ok(control(kStatistics, "enable")));
  // The nightly backup is already running; a job that does not exist is refused.
  EXPECT_NE(control(kNightly, "start").find("already running"), std::string::npos);
  // Looks for the message number as well, so another failure with similar words would not pass.
  EXPECT_NE(control("00000000-0000-0000-0000-000000000000", "start")
                .find("does not exist. (msg 14262"),
            std::string::npos);
}

}  // namespace
