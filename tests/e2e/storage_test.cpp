// The storage command end to end: files, shrink and history listings with their statements and
// databases, the backup and its answer, and every refusal made before connecting.
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The expected statements are compared as exact text, so even the double space after 'SpaceUsed')
// belongs to the constant. It ends in "FROM " because files_sql goes on with the database's
// identifier. Pages are 8 KB, so * 8 / 1024 turns them into whole megabytes.
constexpr char kFilesHead[] =
    "SELECT f.name AS logical_name, CAST(FILEPROPERTY(f.name, 'SpaceUsed') AS bigint) AS "
    "used_pages, f.size AS size_pages, CASE WHEN f.size > FILEPROPERTY(f.name,'SpaceUsed')  "
    "THEN f.size - FILEPROPERTY(f.name,'SpaceUsed') ELSE 0 END AS free_pages, CASE WHEN "
    "f.size > FILEPROPERTY(f.name,'SpaceUsed')  THEN (f.size - "
    "FILEPROPERTY(f.name,'SpaceUsed')) * 8 / 1024 ELSE 0 END AS free_mb, f.type_desc AS "
    "file_type, mf.physical_name FROM ";
// The trailing space lets history_sql append either a WHERE clause or, for an empty filter, ORDER
// BY directly.
constexpr char kHistoryHead[] =
    "SELECT TOP (200) bs.database_name, bs.type AS backup_type, bs.backup_start_date, "
    "bs.backup_finish_date, bs.compressed_backup_size, bs.media_set_id, "
    "bmf.physical_device_name FROM msdb.dbo.backupset bs JOIN msdb.dbo.backupmediafamily bmf "
    "ON bmf.media_set_id = bs.media_set_id ";
// The answer expected for the one-row reply that the listing cases register. Its column says
// nullable true although the test server declares the column as not nullable.
constexpr char kOneRow[] =
    "{\"ok\":true,\"columns\":[{\"name\":\"n\",\"type\":\"int\",\"nullable\":true}],"
    "\"rows\":[[1]],\"row_count\":1,\"error\":null}";

// Neither argument is escaped here; the caller passes both ready for their place. For Q]1'24 that
// is the identifier [Q]]1'24], with the bracket doubled, and the literal Q]1''24, with the quote
// doubled.
std::string files_sql(const std::string& ident, const std::string& literal) {
  return kFilesHead + ident + ".sys.database_files f JOIN " + ident +
         ".sys.master_files mf ON mf.database_id = DB_ID(N'" + literal +
         "') AND mf.file_id = f.file_id ORDER BY f.file_id";
}
std::string history_sql(const std::string& filter) {
  // The filter runs straight into ORDER BY without a space, as in N'Sales'ORDER BY; the literal's
  // closing quote separates the two. A space added here would no longer match the text the command
  // sends.
  return kHistoryHead + filter + "ORDER BY bs.backup_start_date DESC";
}
// `db` goes between brackets, every "]" doubled; `path` as it stands inside the literal.
std::string backup_sql(const std::string& db, const std::string& path) {
  std::string quoted;
  // A quote needs no doubling inside brackets, so Q]1'24 becomes Q]]1'24. The explicit
  // std::string(1, c) gives both branches one string type.
  for (char c : db) quoted += c == ']' ? "]]" : std::string(1, c);
  return "BACKUP DATABASE [" + quoted + "] TO DISK = N'" + path +
         "' WITH INIT, COMPRESSION, STATS = 10";
}
// Builds the whole answer of a backup, which carries "sql" and "messages" but no "row_count".
// `error` is ignored when `ok` is true, since the field is then null. `sql` and `error` go in
// without JSON escaping, so they must hold no double quote or backslash; `messages` must already
// be a JSON array.
std::string backup_answer(bool ok, const std::string& sql, const std::string& error,
                          const std::string& messages = "[]") {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"columns\":[],\"rows\":[],\"sql\":\"" +
         sql + "\",\"error\":" + (ok ? "null" : "\"" + error + "\"") + ",\"messages\":" +
         messages + "}";
}

// An informational message of the test server as the answers list it.
std::string info_json(int number, const std::string& text) {
  return "{\"type\":\"info\",\"rows_affected\":0,\"line\":1,\"number\":" +
         std::to_string(number) + ",\"severity\":10,\"state\":1,\"text\":\"" + text +
         "\",\"script_line\":null,\"server\":\"ZELKTEST\",\"procedure\":null}";
}

using testing_common::longest_name;

// backup_progress() as the answer's "messages".
std::string progress_json() {
  std::string s = "[";
  // Must stay in step with backup_progress(): the same thirteen messages in the same order, ten of
  // percent, two of files and the summary. Each percent entry ends in a comma, which the first
  // 4035 entry then follows.
  for (int p = 10; p <= 100; p += 10) {
    s += info_json(3211, std::to_string(p) + " percent processed.") + ",";
  }
  return s + info_json(4035, "Processed 512 pages for database 'Sales', file 'Sales' on file 1.") +
         "," +
         info_json(4035, "Processed 2 pages for database 'Sales', file 'Sales_log' on file 1.") +
         "," +
         info_json(3014, "BACKUP DATABASE successfully processed 514 pages in 0.071 seconds "
                         "(56.525 MB/sec).") +
         "]";
}

// BACKUP's progress as the server reports it: informational messages, then the summary.
std::vector<zts::Item> backup_progress() {
  std::vector<zts::Item> items;
  // Items 0 to 9 are the percent lines, one for each step of ten. Tests cut or extend the list by
  // position, so resize(3) leaves 10, 20 and 30 percent; an item put in front would shift what
  // they expect.
  for (int p = 10; p <= 100; p += 10) {
    items.push_back(zts::Item::Info(3211, std::to_string(p) + " percent processed."));
  }
  items.push_back(zts::Item::Info(4035, "Processed 512 pages for database 'Sales', file 'Sales' on file 1."));
  items.push_back(zts::Item::Info(4035, "Processed 2 pages for database 'Sales', file 'Sales_log' on file 1."));
  items.push_back(zts::Item::Info(
      3014, "BACKUP DATABASE successfully processed 514 pages in 0.071 seconds (56.525 MB/sec)."));
  return items;
}

// A database whose name holds both characters that quoting must double.
constexpr char kAwkwardName[] = "Q]1'24";

class StorageTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    // The scenario lists the databases the cases work with, including the awkward and the longest
    // name, so a case that names one of them meets a database of exactly that name.
    sc.databases = {"master", "msdb", "Sales", "O'Brien", kAwkwardName, longest_name()};
    Serve(sc);
  }
  // Null and empty arguments reach the C function unchanged, because the cases tell them apart.
  // `extra` is raw JSON put among the connection settings, so it has to begin with a comma.
  std::string Storage(const char* database, const char* action, const char* arg,
                      const std::string& extra = "") {
    return take(zelk_core_storage(Conn(extra).c_str(), database, action, arg));
  }
};

struct ListingCase {
  const char* name;
  const char* database;
  const char* action;
  const char* arg;
  const char* extra;  // more settings
  // Serves twice: as the key under which the reply is registered and as the text the server must
  // have received.
  std::string sql;
  // The database the session is expected to be in when the statement runs. It differs from
  // `database` for history, which runs in msdb and uses the name only as a filter.
  std::string session_database;
};

TEST_F(StorageTest, ListingsSendTheirStatementToTheirDatabase) {
  // Kept in a named variable because the table stores longest.c_str(), which must stay valid until
  // the loop ends.
  const std::string longest = longest_name();
  // The first three rows fix how the database is chosen: the argument wins over the settings
  // (Sales over msdb), a null argument falls back to the settings, and with neither the command
  // uses master. The second row also shows that files pays no heed to its arg.
  const ListingCase cases[] = {
      {"files of the argument", "Sales", "files", nullptr, ",\"database\":\"msdb\"",
       files_sql("[Sales]", "Sales"), "Sales"},
      {"files of the settings", nullptr, "files", "ignored", ",\"database\":\"Sales\"",
       files_sql("[Sales]", "Sales"), "Sales"},
      {"files of master", "", "files", nullptr, "", files_sql("[master]", "master"), "master"},
      {"files, quote doubled in the literal", "O'Brien", "files", nullptr, "",
       files_sql("[O'Brien]", "O''Brien"), "O'Brien"},
      {"files of a name with ] and '", kAwkwardName, "files", nullptr, "",
       files_sql("[Q]]1'24]", "Q]1''24"), kAwkwardName},
      {"files of the longest name", longest.c_str(), "files", nullptr, "",
       files_sql("[" + longest + "]", longest), longest},
      {"shrink", "Sales", "shrink", "Sales_log", "",
       "DBCC SHRINKFILE(N'Sales_log', 0) WITH NO_INFOMSGS", "Sales"},
      {"shrink, quote doubled", nullptr, "shrink", "it's", ",\"database\":\"Sales\"",
       "DBCC SHRINKFILE(N'it''s', 0) WITH NO_INFOMSGS", "Sales"},
      // Without an argument every database's backups are listed, whatever the settings say.
      {"history of all", nullptr, "history", nullptr, ",\"database\":\"Sales\"", history_sql(""),
       "msdb"},
      {"history of Sales", "Sales", "history", nullptr, "",
       history_sql("WHERE bs.database_name = N'Sales'"), "msdb"},
      {"history, quote doubled", "O'Brien", "history", nullptr, "",
       history_sql("WHERE bs.database_name = N'O''Brien'"), "msdb"},
      {"history of a name with ] and '", kAwkwardName, "history", nullptr, "",
       history_sql("WHERE bs.database_name = N'Q]1''24'"), "msdb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be registered before the call, as the server looks it up by the statement's
    // text.
    Respond(c.sql, {result({{"n", "int", false}}, {{"1"}})});
    // A shrink runs for its effect: the server's messages follow.
    const std::string shrink = std::string(kOneRow).insert(sizeof kOneRow - 2, ",\"messages\":[]");
    // sizeof counts the terminating null, so sizeof kOneRow - 2 is the index of the closing brace,
    // and the insert above puts "messages" in as the object's last member. Only the shrink rows
    // expect that form.
    EXPECT_EQ(Storage(c.database, c.action, c.arg, c.extra),
              strcmp(c.action, "shrink") == 0 ? shrink : std::string(kOneRow));
    // The session's database matters as much as the text: FILEPROPERTY looks up files in the
    // current database only, so a right statement in the wrong database would give nulls for the
    // space used.
    ExpectSent(c.session_database, c.sql);
  }
}

TEST_F(StorageTest, FilesAnswerWithSpaceUse) {
  // The figures agree with the statement's own arithmetic: 2048 - 1024 = 1024 free pages, times 8
  // / 1024 gives 8 MB; for the log 1024 - 96 = 928 pages make 7.25, which integer division cuts to
  // 7. The server only replays them.
  Respond(files_sql("[Sales]", "Sales"),
          {result({{"logical_name", "sysname", false}, {"used_pages", "bigint"},
                   {"size_pages", "int", false}, {"free_pages", "int"}, {"free_mb", "int"},
                   {"file_type", "nvarchar(60)"}, {"physical_name", "nvarchar(260)", false}},
                  {{"Sales", "1024", "2048", "1024", "8", "ROWS", "/var/opt/mssql/data/Sales.mdf"},
                   {"Sales_log", "96", "1024", "928", "7", "LOG",
                    "/var/opt/mssql/data/Sales_log.ldf"}})});
  // Numbers come out unquoted, sysname is reported as nvarchar(128), and each column says nullable
  // true, even the three declared not nullable above.
  EXPECT_EQ(Storage("Sales", "files", nullptr),
            "{\"ok\":true,\"columns\":[{\"name\":\"logical_name\",\"type\":\"nvarchar(128)\","
            "\"nullable\":true},{\"name\":\"used_pages\",\"type\":\"bigint\",\"nullable\":true},"
            "{\"name\":\"size_pages\",\"type\":\"int\",\"nullable\":true},{\"name\":"
            "\"free_pages\",\"type\":\"int\",\"nullable\":true},{\"name\":\"free_mb\",\"type\":"
            "\"int\",\"nullable\":true},{\"name\":\"file_type\",\"type\":\"nvarchar(60)\","
            "\"nullable\":true},{\"name\":\"physical_name\",\"type\":\"nvarchar(260)\",\"nullable\":"
            "true}],\"rows\":[[\"Sales\",1024,2048,1024,8,\"ROWS\",\"/var/opt/mssql/data/"
            "Sales.mdf\"],[\"Sales_log\",96,1024,928,7,\"LOG\",\"/var/opt/mssql/data/"
            "Sales_log.ldf\"]],\"row_count\":2,\"error\":null}");
}

TEST_F(StorageTest, RefusalsComeBeforeAnyConnection) {
  // A path of 1024 characters is refused as invalid, in the same words as one with a control
  // character.
  const std::string long_path(1024, 'p');
  // One character more than the longest name, which the listing test accepts, so the two tests
  // together fix the limit from both sides. Like long_path it must outlive the table that points
  // into it.
  const std::string too_long_name = longest_name() + "x";
  // Actions are matched with their case, so "Files" is unknown. A null and an empty arg give the
  // same refusal for shrink, and so do a null and an empty action.
  struct {
    const char* database;
    const char* action;
    const char* arg;
    std::string error;
  } cases[] = {
      {"Sales", "Files", nullptr,
       "unknown storage action: Files (files|shrink|backup|history)"},
      {"Sales", "shrink", nullptr, "shrink requires arg = logical file name"},
      {"Sales", "shrink", "", "shrink requires arg = logical file name"},
      {"Sales", "shrink", "a\x01", "invalid file name"},
      {"Sales", "backup", nullptr, "backup requires arg = destination file path"},
      {"Sales", "backup", "/b/x\x02.bak", "invalid path"},
      {"Sales", "backup", long_path.c_str(), "invalid path"},
      // The path is judged before the name.
      {"a\x01", "backup", "/b/\x03", "invalid path"},
      {"a\x01", "backup", "/b/x.bak", "invalid database"},
      {too_long_name.c_str(), "backup", "/b/x.bak", "invalid database"},
      {"a\x01", "files", nullptr, "invalid database"},
      {too_long_name.c_str(), "files", nullptr, "invalid database"},
      {"a\x01", "history", nullptr, "invalid database"},
      {"Sales", "", nullptr, "missing required parameter: action"},
      {"Sales", nullptr, nullptr, "missing required parameter: action"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Storage(c.database, c.action, c.arg), envelope(c.error));
  }
  // The settings are read first.
  EXPECT_EQ(take(zelk_core_storage("not json", "Sales", "Files", nullptr)),
            envelope("conn_json is not valid JSON"));
  // One check at the end covers all the calls above: had any of them connected before refusing,
  // the journal would hold an entry.
  EXPECT_TRUE(Journal().empty());
}

TEST_F(StorageTest, RefusedListingIsTheCommandsOwnAnswer) {
  Respond("DBCC SHRINKFILE(N'nosuch', 0) WITH NO_INFOMSGS",
          {zts::Item::Error(8985, 16, 1,
                            "Could not locate file 'nosuch' for database 'Sales' in "
                            "sys.database_files. The file either does not exist, or was "
                            "dropped.")});
  // The failure keeps the shape of a listing, with empty columns and rows and a row_count of 0,
  // unlike the refusals made before connecting. The server's number, severity, state and line are
  // appended to the error text, and the error is not repeated in "messages".
  EXPECT_EQ(Storage("Sales", "shrink", "nosuch"),
            "{\"ok\":false,\"columns\":[],\"rows\":[],\"row_count\":0,\"error\":\"Could not "
            "locate file 'nosuch' for database 'Sales' in sys.database_files. The file either "
            "does not exist, or was dropped. (msg 8985, severity 16, state 1, line 1)\","
            "\"messages\":[]}");
}

TEST_F(StorageTest, BackupRunsFromMaster) {
  const std::string sql = backup_sql("Sales", "/var/opt/mssql/backup/Sales.bak");
  Respond(sql, backup_progress());
  // With a null argument the settings name the database to back up, yet the session itself must be
  // in master, as the check below demands.
  EXPECT_EQ(Storage(nullptr, "backup", "/var/opt/mssql/backup/Sales.bak",
                    ",\"database\":\"Sales\""),
            backup_answer(true, sql, "", progress_json()));
  ExpectSent("master", sql);

  // The name's "]" is doubled between the brackets, its quote left as it is; the path's quote
  // is doubled.
  const std::string quoted = backup_sql(kAwkwardName, "/b/it''s.bak");
  Respond(quoted, backup_progress());
  EXPECT_EQ(Storage(kAwkwardName, "backup", "/b/it's.bak"),
            backup_answer(true, quoted, "", progress_json()));
  ExpectSent("master", quoted);
}

TEST_F(StorageTest, BackupTheServerRefuses) {
  const std::string sql = backup_sql("Sales", "/nonexistent/Sales.bak");
  // The server sends two errors, and the answer's "error" takes the first, which names the cause;
  // the closing 3013 does not replace it. "messages" stays empty, the default of backup_answer.
  Respond(sql, {zts::Item::Error(3201, 16, 1,
                                 "Cannot open backup device '/nonexistent/Sales.bak'. Operating "
                                 "system error 2(The system cannot find the file specified.)."),
                zts::Item::Error(3013, 16, 1, "BACKUP DATABASE is terminating abnormally.")});
  EXPECT_EQ(Storage("Sales", "backup", "/nonexistent/Sales.bak"),
            backup_answer(false, sql,
                          "Cannot open backup device '/nonexistent/Sales.bak'. Operating system "
                          "error 2(The system cannot find the file specified.). (msg 3201, "
                          "severity 16, state 1, line 1)"));
}

// A backup that outlasts the time-out, or whose connection drops part-way, did not finish.
TEST_F(StorageTest, BackupThatDoesNotFinishFails) {
  const std::string slow = backup_sql("Sales", "/b/slow.bak");
  std::vector<zts::Item> hang = backup_progress();
  // Three percent lines go out and then the server falls silent with the connection open, so only
  // the time-out can end the call. Those three must still be in the answer.
  hang.resize(3);
  hang.push_back(zts::Item::Hang());
  Respond(slow, hang);
  const auto t0 = steady_clock::now();
  const std::string hasty = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
                            ",\"user\":\"u\",\"query_timeout_s\":1}";
  EXPECT_EQ(take(zelk_core_storage(hasty.c_str(), "Sales", "backup", "/b/slow.bak")),
            backup_answer(false, slow,
                          "Adaptive Server connection timed out (dberr=20003, oserr=0: Success)",
                          "[" + info_json(3211, "10 percent processed.") + "," +
                              info_json(3211, "20 percent processed.") + "," +
                              info_json(3211, "30 percent processed.") + "]"));
  // The limit is one second; the wide margin allows for a slow machine but still proves that the
  // call did not wait on the hung server.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));

  const std::string dropped = backup_sql("Sales", "/b/dropped.bak");
  std::vector<zts::Item> drop = backup_progress();
  drop.resize(5);
  drop.push_back(zts::Item::Drop());
  Respond(dropped, drop);
  const std::string a = Storage("Sales", "backup", "/b/dropped.bak");
  // The first 60 characters run to the start of the statement, BACKUP DATABASE [S, so this checks
  // the answer's shape with ok false. The error is matched only up to its dberr number, which
  // leaves the operating system's part open.
  EXPECT_EQ(a.rfind(backup_answer(false, dropped, "").substr(0, 60), 0), 0u) << a;
  EXPECT_NE(a.find("\"ok\":false,"), std::string::npos) << a;
  EXPECT_NE(a.find("\"error\":\"Unexpected EOF from the server (dberr=20017"), std::string::npos) << a;
}

// A backup or shrink may rightly outlast "timeout_s": it runs without a statement time-out
// unless the caller names one ("query_timeout_s"), and a cancel stops it all the same.
TEST_F(StorageTest, LongWorkOutlastsTheTimeOutUnlessOneIsNamed) {
  const std::string sql = backup_sql("Sales", "/b/long.bak");
  std::vector<zts::Item> slow = backup_progress();
  // The pause comes after the 10 percent line. At 2.2 s it is longer than the one-second limits
  // used below, so each call shows whether its limit was applied to the statement.
  slow.insert(slow.begin() + 1, zts::Item::Delay(milliseconds(2200)));
  Respond(sql, slow);
  const std::string shrink = "DBCC SHRINKFILE(N'Sales_log', 0) WITH NO_INFOMSGS";
  Respond(shrink, {zts::Item::Delay(milliseconds(2200)), result({{"n", "int", false}}, {{"1"}})});
  // Left without its closing brace so that each call can add its own settings before closing the
  // object.
  const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port_) +
                           ",\"user\":\"u\",\"timeout_s\":1";
  EXPECT_EQ(take(zelk_core_storage((conn + "}").c_str(), "Sales", "backup", "/b/long.bak")),
            backup_answer(true, sql, "", progress_json()));
  const std::string shrunk =
      take(zelk_core_storage((conn + "}").c_str(), "Sales", "shrink", "Sales_log"));
  EXPECT_EQ(shrunk.rfind("{\"ok\":true,", 0), 0u) << shrunk;

  const auto t0 = steady_clock::now();
  // The same slow backup again, now with a named limit: only the 10 percent line sent before the
  // pause arrives, and the call fails.
  const std::string named =
      take(zelk_core_storage((conn + ",\"query_timeout_s\":1}").c_str(), "Sales", "backup",
                             "/b/long.bak"));
  EXPECT_EQ(named, backup_answer(false, sql,
                                 "Adaptive Server connection timed out (dberr=20003, oserr=0: "
                                 "Success)",
                                 "[" + info_json(3211, "10 percent processed.") + "]"));
  // Less than the server's own pause of 2200 ms, so passing proves that the call ended before the
  // server went on.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2000));

  // Without a time-out a server that never finishes is left by a cancel.
  const std::string stuck = backup_sql("Sales", "/b/stuck.bak");
  Respond(stuck, {zts::Item::Info(3211, "10 percent processed."), zts::Item::Hang()});
  auto f = std::async(std::launch::async, [&] {
    return take(zelk_core_storage((conn + ",\"request_id\":\"b-1\"}").c_str(), "Sales",
                                  "backup", "/b/stuck.bak"));
  });
  bool sent = false;
  // Waits up to about five seconds for the statement to reach the server. A cancel sent earlier
  // could meet a call that is still connecting, which is not the case under test.
  for (int i = 0; i < 1000 && !sent; ++i) {
    for (const auto& c : Journal()) sent = sent || (!c.batches.empty() && c.batches.back() == stuck);
    if (!sent) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(sent);
  std::this_thread::sleep_for(milliseconds(1300));  // past the 1 s "timeout_s"
  EXPECT_EQ(take(zelk_core_cancel("b-1")), "{\"ok\":true,\"found\":true,\"error\":null}");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Had "timeout_s" limited the statement, the error here would be the time-out. The progress that
  // came before the cancel is kept.
  EXPECT_EQ(f.get(), backup_answer(false, stuck, "cancelled by request",
                                   "[" + info_json(3211, "10 percent processed.") + "]"));
}

}  // namespace
