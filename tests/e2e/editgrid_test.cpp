// The edit grid end to end: what the load reads and answers, and what the apply sends (the
// journal is the trace) and answers, when it succeeds and when any step fails.
#include <chrono>
#include <future>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Drives the edit grid's load and apply against a scripted server: a test registers answers for
// statement texts, makes a call, then compares the JSON answer and the batches in the journal. A
// load sends the session's opening, a column query, a key query and the row select. An apply sends
// the same first three and then, unless it is refused or a dry run, SET NOCOUNT OFF, BEGIN
// TRANSACTION, the edits and a COMMIT or ROLLBACK. Responders must be registered before the call
// that needs them, and Sent looks only at the latest connection.
const char kColumnsQuery[] =
    "SELECT c.name AS cname, ty.name + CASE WHEN ty.name IN "
    "('varchar','char','varbinary','binary','nchar','nvarchar')   THEN '(' + CASE WHEN "
    "c.max_length = -1 THEN 'max'   ELSE CAST(CASE WHEN ty.name IN ('nchar','nvarchar') THEN "
    "c.max_length/2   ELSE c.max_length END AS varchar(10)) END + ')'   WHEN ty.name IN "
    "('decimal','numeric')   THEN '(' + CAST(c.precision AS varchar(10)) + ',' + "
    "CAST(c.scale AS varchar(10)) + ')'   WHEN ty.name IN ('time','datetime2','datetimeoffset') "
    "THEN '(' + CAST(c.scale AS varchar(10)) + ')'   ELSE '' END AS ctype, "
    "CAST(c.is_identity AS int) AS "
    "is_id, CAST(c.is_computed AS int) AS is_comp, CAST(c.is_nullable AS int) AS is_null, "
    "CAST(c.is_column_set AS int) AS is_cset FROM "
    "sys.columns c JOIN sys.types ty ON ty.user_type_id = c.user_type_id JOIN sys.tables tb ON "
    "tb.object_id = c.object_id JOIN sys.schemas s ON s.schema_id = tb.schema_id WHERE s.name "
    "= N'";
// Only the primary key counts. A table with nothing but a unique index yields no rows here, so its
// grid loads as read-only and its edits are refused. The text ends inside an open literal that
// KeyQuery completes.
const char kKeyQuery[] =
    "SELECT c.name AS cname FROM sys.indexes i JOIN sys.index_columns ic ON ic.object_id = "
    "i.object_id AND ic.index_id = i.index_id JOIN sys.columns c ON c.object_id = ic.object_id "
    "AND c.column_id = ic.column_id JOIN sys.tables tb ON tb.object_id = i.object_id JOIN "
    "sys.schemas s ON s.schema_id = tb.schema_id WHERE i.is_primary_key = 1 AND s.name = N'";

// Doubles each apostrophe for use inside N'...': it's becomes it''s. Brackets stay as they are,
// because in these queries the names are literals and not identifiers.
std::string quoted(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}
// Serves both as the text a responder answers and as the expected journal entry, so it has to
// equal the library's query character for character. Its type text halves max_length for nchar and
// nvarchar, which the catalogue counts in bytes: 100 gives nvarchar(50), and -1 gives max. The
// join to sys.tables means that a view yields no columns.
std::string ColumnsQuery(const std::string& schema, const std::string& table) {
  return kColumnsQuery + quoted(schema) + "' AND tb.name = N'" + quoted(table) +
         "' ORDER BY c.column_id";
}
// Sorting by key_ordinal gives the columns in the order the key declares them, which can differ
// from their order in the table.
std::string KeyQuery(const std::string& schema, const std::string& table) {
  return kKeyQuery + quoted(schema) + "' AND tb.name = N'" + quoted(table) +
         "' ORDER BY ic.key_ordinal";
}

// The defaults describe a plain nullable int column, so {"x"} is enough for one. Initialisers go
// by position: {"id", "int", true, false, false} is an identity column that is neither computed
// nor nullable.
struct TCol {
  std::string name;
  std::string type = "int";
  bool identity = false;
  bool computed = false;
  bool nullable = true;
  bool column_set = false;
};

// The dash inside two of the library's messages, the read-only reason of a load and the refusal of
// an apply on a table without a key. It is written as UTF-8 bytes, so the expected text does not
// depend on the encoding of the source.
const char kNoKeyDash[] = "\xE2\x80\x94";

// The row statement of the grid's table t: every column by name, in catalogue order.
std::string TRows(int n) {
  return "SELECT TOP (" + std::to_string(n) + ") [id], [name], [qty], [total] FROM [dbo].[t] "
         "ORDER BY [id]";
}

// The character passed on takes three bytes in UTF-8, so a limit counted in bytes and one counted
// in characters would give different results for this name.
std::string longest_name() { return testing_common::longest_name("\xE6\xBC\xA2"); }

// Adds a scripted catalogue to the server fixture. Table registers the two catalogue answers for
// one table, Load and Apply make the calls, and Sent cuts the edit statements out of the journal.
// The helpers read server_ and port_ at the time of the call, so a test may replace both and go on
// using them.
class EditGridTest : public ServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    // Apply opens db unless told otherwise, and one test opens d]b to see the bracket doubled in
    // the switch to it. A login naming a database the server does not have is refused.
    sc.databases = {"master", "tempdb", "db", "Sales", "d]b"};
    Serve(sc);
  }

  // The catalogue's answers for schema.table: its columns and its key in key order.
  void Table(const std::string& schema, const std::string& table, const std::vector<TCol>& cols,
             const std::vector<std::string>& key) {
    std::vector<std::vector<zts::Cell>> rows;
    for (const auto& c : cols) {
      // The cells follow the select list of kColumnsQuery: name, type, identity, computed,
      // nullable, column set. The id column of table t becomes id, int, 1, 0, 0, 0.
      rows.push_back({c.name, c.type, c.identity ? "1" : "0", c.computed ? "1" : "0",
                      c.nullable ? "1" : "0", c.column_set ? "1" : "0"});
    }
    // With no columns this still registers an answer, a result with headers and no rows. That is
    // what the library reports as a table not found.
    Respond(ColumnsQuery(schema, table),
            {result({{"cname", "nvarchar(128)", false},
                     {"ctype", "nvarchar(160)", true},
                     {"is_id", "int", true},
                     {"is_comp", "int", true},
                     {"is_null", "int", true},
                     {"is_cset", "int", true}},
                    rows)});
    // Each name becomes a row of one cell, and the order given is the key order. An empty list
    // makes an empty result, which means a table without a primary key.
    std::vector<std::vector<zts::Cell>> keys;
    for (const auto& k : key) keys.push_back({k});
    Respond(KeyQuery(schema, table), {result({{"cname", "nvarchar(128)", false}}, keys)});
  }
  // The items t (id identity, name, total computed) and its two-column cousin ab.
  void Tables() {
    Table("dbo", "t",
          {{"id", "int", true, false, false},
           {"name", "nvarchar(50)"},
           {"qty", "int"},
           {"total", "decimal(10,2)", false, true}},
          {"id"});
    Table("dbo", "ab", {{"a"}, {"b"}, {"note", "nvarchar(max)"}}, {"a", "b"});
    // These two differ in what they lack: nokey has a column but no key, so it can be loaded and
    // not edited, while missing has no columns at all and fails both calls.
    Table("dbo", "nokey", {{"x"}}, {});
    Table("dbo", "missing", {}, {});
  }

  // A null schema means dbo. With a null database the settings decide: a database member in
  // `extra` is used, and without one the session opens in master. `extra` is appended to the
  // settings and so begins with a comma.
  std::string Load(const char* table, int max_rows = 0, const char* schema = nullptr,
                   const char* database = nullptr, const std::string& extra = "") {
    return take(zelk_core_editgrid_load(Conn(extra).c_str(), database, schema, table, max_rows));
  }
  std::string Apply(const char* table, const std::string& ops, int dry_run = 0,
                    const char* database = "db", const char* schema = nullptr,
                    const std::string& extra = "") {  // replaces the time-out
    std::string conn = Conn();
    // The 13 characters replaced are exactly "timeout_s":5, quotes included, so the settings keep
    // a single timeout_s. For this reason `extra` has no leading comma here, unlike the one given
    // to Load.
    if (!extra.empty()) conn.replace(conn.find("\"timeout_s\":5"), 13, extra);
    return take(zelk_core_editgrid_apply(conn.c_str(), database, schema, table, ops.c_str(),
                                         dry_run));
  }
  // The statements of the last connection after the session's start and the two catalogue
  // queries.
  std::vector<std::string> Sent() const {
    auto j = Journal();
    if (j.empty()) return {};
    auto b = j.back().batches;
    // The first three batches are the opening, the column query and the key query. An apply of one
    // edit that commits sends seven, of which the last four are returned. An empty result can also
    // mean that the call stopped earlier or never connected, so tests that care compare the batch
    // count as well.
    return b.size() > 3 ? std::vector<std::string>(b.begin() + 3, b.end())
                        : std::vector<std::string>{};
  }
};

// ------------------------------------------------------------------------------------- load

TEST_F(EditGridTest, LoadAnswersColumnsKeyAndRows) {
  Tables();
  Respond(TRows(200),
          {result({{"id", "int", false},
                   {"name", "nvarchar(50)"},
                   {"qty", "int"},
                   {"total", "decimal(10,2)"}},
                  {{"1", "Ann", "2", "3.50"}, {"2", std::nullopt, std::nullopt, std::nullopt}})});
  // A cap of 0 asks for the default of 200 rows, which is why the responder above is registered
  // for TRows(200). The database comes from the settings, since the argument is null.
  const std::string a = Load("t", 0, nullptr, nullptr, ",\"database\":\"db\"");
  // Numeric cells are written as bare JSON numbers with the server's digits kept: 3.50 does not
  // shrink to 3.5. Absent cells become null. The computed column is shown like the others and only
  // flagged.
  EXPECT_EQ(a,
            "{\"ok\":true,\"columns\":["
            "{\"name\":\"id\",\"type\":\"int\",\"nullable\":false,\"is_identity\":true,"
            "\"is_computed\":false},"
            "{\"name\":\"name\",\"type\":\"nvarchar(50)\",\"nullable\":true,\"is_identity\":false,"
            "\"is_computed\":false},"
            "{\"name\":\"qty\",\"type\":\"int\",\"nullable\":true,\"is_identity\":false,"
            "\"is_computed\":false},"
            "{\"name\":\"total\",\"type\":\"decimal(10,2)\",\"nullable\":true,\"is_identity\":"
            "false,\"is_computed\":true}],"
            "\"pk_columns\":[\"id\"],\"rows\":[[1,\"Ann\",2,3.50],[2,null,null,null]],"
            "\"read_only_reason\":null,\"error\":null}");
  const auto j = Journal().back();
  EXPECT_EQ(j.login.database, "db");
  // The catalogue has to be read first, because the row statement takes its column list from the
  // first query and its ORDER BY from the second.
  EXPECT_EQ(j.batches, (std::vector<std::string>{
                           Opening("db"), ColumnsQuery("dbo", "t"),
                           KeyQuery("dbo", "t"),
                           TRows(200)}));
}

TEST_F(EditGridTest, LoadRowCapsDefaultsAndKeys) {
  Tables();
  Table("sales", "pair", {{"a"}, {"b"}, {"c"}}, {"b", "a"});
  // The true makes the text a regular expression, so this one responder answers the row statement
  // of each case below whatever its cap, list or order. It returns no rows: only the statement
  // sent is of interest.
  server_->AddResponder({R"(SELECT TOP \(\d+\) .* FROM .*)", true, {result({{"a", "int"}}, {})}});
  // The cap falls back to 200 for 0 and for negative numbers and stops at 5000: 5000 is kept and
  // 5001 is cut to it. A null schema and an empty one both become dbo.
  struct {
    const char* table;
    const char* schema;
    int max_rows;
    std::string statement;
  } cases[] = {
      {"t", nullptr, 0, TRows(200)},
      {"t", "", -5, TRows(200)},
      {"t", "dbo", 1, TRows(1)},
      {"t", "dbo", 5000, TRows(5000)},
      {"t", "dbo", 5001, TRows(5000)},
      // Key order, not column order.
      {"pair", "sales", 5, "SELECT TOP (5) [a], [b], [c] FROM [sales].[pair] ORDER BY [b], [a]"},
      {"nokey", nullptr, 5, "SELECT TOP (5) [x] FROM [dbo].[nokey]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string a = Load(c.table, c.max_rows, c.schema);
    EXPECT_NE(a.find("\"ok\":true"), std::string::npos) << a;
    const auto j = Journal().back();
    EXPECT_EQ(j.login.database, "master");
    // Stops the test here when a batch is missing, since the next line would otherwise index past
    // the end of the vector.
    ASSERT_EQ(j.batches.size(), 4u);
    EXPECT_EQ(j.batches[3], c.statement);
  }
  // A table without a key still loads. It has no ORDER BY, an empty pk_columns and a reason the
  // grid is read-only, while ok stays true and error stays null.
  const std::string nokey = Load("nokey", 5);
  EXPECT_NE(nokey.find(std::string("\"pk_columns\":[],\"rows\":[],\"read_only_reason\":\"table "
                                   "has no primary key ") +
                       kNoKeyDash + " grid is read-only\",\"error\":null}"),
            std::string::npos)
      << nokey;
  EXPECT_NE(Load("pair", 5, "sales").find("\"pk_columns\":[\"b\",\"a\"]"), std::string::npos);

  // An unknown table, a view (not in sys.tables: no columns) and a name with a control byte.
  Table("dbo", "v", {}, {});
  EXPECT_EQ(Load("missing"), envelope("table not found: dbo.missing"));
  EXPECT_EQ(Load("v", 0, ""), envelope("table not found: dbo.v"));
  // Counted after the two loads that did connect in order to find no table. An unchanged count
  // below then shows that control characters are refused before any connection is made.
  const size_t connections = Journal().size();
  EXPECT_EQ(Load("t\x01"), envelope("table name holds a control character"));
  EXPECT_EQ(Load("t", 0, "s\n"), envelope("schema name holds a control character"));
  EXPECT_EQ(Journal().size(), connections);  // nothing was sent
}

// The rows are read by the catalogue's column list: a temporal table's hidden period columns
// (which "*" leaves out) sit under their own headers, and a column set (which "*" gives in
// place of its sparse columns) is in neither list.
// A catalogue or row read that the server fails after some of its rows (a deadlock victim) is
// cut short: the load and the apply fail with the server's reason instead of answering a part.
TEST_F(EditGridTest, ReadCutShortByTheServerFails) {
  Tables();
  const zts::Item deadlock = zts::Item::Error(
      1205, 13, 51, "Transaction (Process ID 52) was deadlocked on lock resources with another "
                    "process and has been chosen as the deadlock victim. Rerun the transaction.");
  // The form in which the library reports a server error: the message, then number, severity,
  // state and line in brackets. All five calls below must give this same text.
  const std::string reason =
      "Transaction (Process ID 52) was deadlocked on lock resources with another process and "
      "has been chosen as the deadlock victim. Rerun the transaction. (msg 1205, severity 13, "
      "state 51, line 1)";
  const std::vector<zts::Column> column_cols = {
      {"cname", "nvarchar(128)", false}, {"ctype", "nvarchar(160)", true},
      {"is_id", "int", true},           {"is_comp", "int", true},
      {"is_null", "int", true},         {"is_cset", "int", true}};
  // Half the columns, then the error.
  Respond(ColumnsQuery("dbo", "half"),
          {result(column_cols, {{"id", "int", "0", "0", "0", "0"}}), deadlock});
  // The key answer is whole, so the failure can come only from the column read. If that error were
  // ignored, the call would go on with a table of one column.
  Respond(KeyQuery("dbo", "half"), {result({{"cname", "nvarchar(128)", false}}, {{"id"}})});
  // The whole columns, half the key.
  Respond(ColumnsQuery("dbo", "halfkey"),
          {result(column_cols,
                  {{"a", "int", "0", "0", "0", "0"}, {"b", "int", "0", "0", "0", "0"}})});
  Respond(KeyQuery("dbo", "halfkey"),
          {result({{"cname", "nvarchar(128)", false}}, {{"a"}}), deadlock});
  // The rows of t, then the error.
  Respond(TRows(200), {result({{"id", "int"}, {"name", "nvarchar(50)"}, {"qty", "int"},
                               {"total", "decimal(10,2)"}},
                              {{"1", "Ann", "2", "3.50"}}),
                       deadlock});
  // Names both columns of the halfkey table, so the operation itself is complete. Had the cut-off
  // key been used, the condition would be [a] = 1 alone, which may match several rows.
  const std::string ops = R"([{"op":"update","pk":{"a":1,"b":2},"values":{"a":3}}])";
  const std::string half_ops = R"([{"op":"update","pk":{"id":1},"values":{"id":3}}])";
  EXPECT_EQ(Load("half"), envelope(reason));
  EXPECT_EQ(Load("t"), envelope(reason));
  EXPECT_EQ(Apply("half", half_ops), envelope(reason));
  EXPECT_EQ(Load("halfkey"), envelope(reason));
  EXPECT_EQ(Apply("halfkey", ops), envelope(reason));
  // No edit was sent.
  EXPECT_TRUE(Sent().empty());
}

TEST_F(EditGridTest, LoadNamesEveryColumnItShows) {
  // Only the column set flag differs from the defaults, so it is set by name afterwards instead of
  // spelling out the four flags in order.
  TCol set{"props", "xml"};
  set.column_set = true;
  Table("dbo", "hist",
        {{"id", "int", false, false, false},
         {"name", "nvarchar(20)"},
         {"color", "nvarchar(10)"},  // sparse
         set,
         {"ValidFrom", "datetime2"},  // hidden
         {"ValidTo", "datetime2"}},   // hidden
        {"id"});
  // What "*" would answer: the hidden columns gone, the column set in the sparse one's place.
  Respond("SELECT TOP (200) * FROM [dbo].[hist] ORDER BY [id]",
          {result({{"id", "int", false}, {"name", "nvarchar(20)"}, {"props", "xml"}},
                  {{"1", "Ann", "<color>red</color>"}})});
  // The list that must be sent: props is gone, while color and both period columns are named. The
  // responder for the star form exists only to be missed. Had it been used, the row below would
  // show the XML text in place of red.
  Respond("SELECT TOP (200) [id], [name], [color], [ValidFrom], [ValidTo] FROM [dbo].[hist] "
          "ORDER BY [id]",
          {result({{"id", "int", false},
                   {"name", "nvarchar(20)"},
                   {"color", "nvarchar(10)"},
                   {"ValidFrom", "datetime2"},
                   {"ValidTo", "datetime2"}},
                  {{"1", "Ann", "red", "2024-01-15 10:30:00.1234567",
                    "9999-12-31 23:59:59.9999999"}})});
  const std::string a = Load("hist");
  std::string names;
  yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
  ASSERT_NE(d, nullptr) << a;
  size_t i, n;
  yyjson_val* c;
  // The names are copied into a string before the document is freed, because yyjson returns
  // pointers into memory the document owns.
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(d), "columns"), i, n, c) {
    names += std::string(i ? "," : "") + yyjson_get_str(yyjson_obj_get(c, "name"));
  }
  yyjson_doc_free(d);
  EXPECT_EQ(names, "id,name,color,ValidFrom,ValidTo");
  EXPECT_NE(a.find("\"rows\":[[1,\"Ann\",\"red\",\"2024-01-15"), std::string::npos) << a;
}

TEST_F(EditGridTest, LoadWholeKeyEveryColumnAndHostileNames) {
  std::vector<TCol> cols;
  std::vector<std::string> key;
  std::string order;
  for (int i = 1; i <= 600; ++i) cols.push_back({"c" + std::to_string(i)});
  // The key runs backwards from c20 to c1, so taking the table's column order for the key order
  // would give another statement. The text built is " ORDER BY [c20], [c19]" and so on down to
  // [c1].
  for (int i = 20; i >= 1; --i) {
    key.push_back("c" + std::to_string(i));
    order += (order.empty() ? " ORDER BY [c" : ", [c") + std::to_string(i) + "]";
  }
  Table("dbo", "wide", cols, key);
  std::vector<zts::Column> rcols;
  std::vector<zts::Cell> row;
  for (int i = 1; i <= 600; ++i) {
    rcols.push_back({"c" + std::to_string(i), "int"});
    row.push_back(std::to_string(i));
  }
  std::string list;
  for (int i = 1; i <= 600; ++i) list += (i > 1 ? ", [c" : "[c") + std::to_string(i) + "]";
  // The responder names all 600 columns and all 20 key columns, so a statement cut short anywhere
  // would not be this one and the row would not come back.
  Respond("SELECT TOP (3) " + list + " FROM [dbo].[wide]" + order, {result(rcols, {row})});
  const std::string a = Load("wide", 3);
  yyjson_doc* d = yyjson_read(a.data(), a.size(), 0);
  ASSERT_NE(d, nullptr) << a;
  yyjson_val* root = yyjson_doc_get_root(d);
  // A failure prints only the first 300 characters, since the whole answer describes 600 columns.
  EXPECT_TRUE(yyjson_get_bool(yyjson_obj_get(root, "ok"))) << a.substr(0, 300);
  yyjson_val* described = yyjson_obj_get(root, "columns");
  EXPECT_EQ(yyjson_arr_size(described), 600u);
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(described, 599), "name")), "c600");
  EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(root, "pk_columns")), 20u);
  EXPECT_EQ(yyjson_arr_size(yyjson_arr_get_first(yyjson_obj_get(root, "rows"))), 600u);
  yyjson_doc_free(d);

  // "]" doubled in the two-part name, quotes doubled in the catalogue's literals; a key name
  // with a control byte is left out of the order, and a key of only such names orders nothing.
  const std::string han = longest_name();
  // Quotes and brackets are doubled in different places. Schema s'x is s''x in the catalogue
  // literal and [s'x] in the row statement; table a]b is unchanged in the literal and [a]]b] in
  // the statement. Likewise the column k] is written [k]]].
  Table("s'x", "a]b", {{"k]"}, {"c\x01"}}, {"k]", "c\x01"});
  Table("dbo", han, {{han}}, {"c\x01"});
  // A column whose name holds a control byte is left out of both lists.
  Respond("SELECT TOP (200) [k]]] FROM [s'x].[a]]b] ORDER BY [k]]]",
          {result({{"k]", "int"}}, {{"1"}})});
  // The only key name of this table holds a control byte, so the statement has no ORDER BY at all,
  // not one with an empty list.
  Respond("SELECT TOP (200) [" + han + "] FROM [dbo].[" + han + "]",
          {result({{han, "int"}}, {{"2"}})});
  const std::string hostile = Load("a]b", 0, "s'x");
  EXPECT_NE(hostile.find("\"rows\":[[1]]"), std::string::npos) << hostile;
  EXPECT_NE(hostile.find("{\"ok\":true,\"columns\":[{\"name\":\"k]\",\"type\":\"int\","
                         "\"nullable\":true,\"is_identity\":false,\"is_computed\":false}],"),
            std::string::npos)
      << hostile;
  EXPECT_NE(Load(han.c_str()).find("\"rows\":[[2]]"), std::string::npos);
}

// ------------------------------------------------------------------------------------ apply

std::string ok_answer(int64_t rows, const std::vector<std::string>& statements, bool dry) {
  // Puts the statements between quotes without escaping them, so it suits only text free of double
  // quotes and backslashes. Apostrophes need no escape in JSON. The count is the sum over all
  // statements.
  std::string s = "{\"ok\":true,\"rows_affected\":" + std::to_string(rows) + ",\"statements\":[";
  for (size_t i = 0; i < statements.size(); ++i) {
    s += (i ? ",\"" : "\"") + statements[i] + "\"";
  }
  return s + "],\"dry_run\":" + (dry ? "true" : "false") + ",\"error\":null}";
}
// `error` must already be escaped for JSON. `statements` lists what was built, not what ran: after
// a failure at the second of three, all three are still listed. The row count is 0 because nothing
// was kept.
std::string failed_answer(const std::vector<std::string>& statements, bool dry,
                          const std::string& error) {
  std::string s = ok_answer(0, statements, dry);
  // The first 10 characters are {"ok":true, so only the flag changes.
  s.replace(0, 10, "{\"ok\":false");
  // Cuts the 13 characters "error":null} off the end and puts the message in their place.
  return s.substr(0, s.size() - 13) + "\"error\":\"" + error + "\"}";
}

// Name and Qty differ in case from the catalogue's columns. Value names are matched without regard
// to case, and the statement takes the catalogue's spelling, [name] and [qty].
const char kUpdate[] = R"({"op":"update","pk":{"id":7},"values":{"Name":"O'Brien","Qty":3}})";
const char kUpdateSql[] = "UPDATE [db].[dbo].[t] SET [name] = N'O''Brien', [qty] = 3 WHERE [id] = 7";
// Of the three values, total is left out because the column is computed, id is kept although it is
// an identity column, and the null becomes the keyword NULL.
const char kInsert[] = R"({"op":"insert","values":{"id":5,"total":1.5,"name":null}})";
const char kInsertSql[] = "INSERT INTO [db].[dbo].[t] ([id], [name]) VALUES (5, NULL)";
// The operation gives b before a, but the condition follows the key order from the catalogue and
// not the order in the JSON.
const char kDelete[] = R"({"op":"delete","pk":{"b":2,"a":1}})";
const char kDeleteSql[] = "DELETE FROM [db].[dbo].[ab] WHERE [a] = 1 AND [b] = 2";

TEST_F(EditGridTest, ApplyRunsEveryStatementInOneTransaction) {
  Tables();
  Respond(kUpdateSql, {zts::Item::RowCount(1)});
  Respond(kInsertSql, {zts::Item::RowCount(1)});
  // The two ends of the int range must reach the statement digit for digit.
  const std::string big =
      "UPDATE [db].[dbo].[t] SET [qty] = -2147483648 WHERE [id] = 2147483647";
  Respond(big, {zts::Item::RowCount(1)});
  const std::string ops = std::string("[") + kUpdate + "," + kInsert +
                          R"(,{"op":"update","pk":{"id":2147483647},)"
                          R"("values":{"qty":-2147483648}}])";
  const std::vector<std::string> sql = {kUpdateSql, kInsertSql, big};
  EXPECT_EQ(Apply("t", ops), ok_answer(3, sql, false));
  EXPECT_EQ(Journal().back().batches[1], ColumnsQuery("dbo", "t"));
  EXPECT_EQ(Journal().back().batches[2], KeyQuery("dbo", "t"));
  // SET NOCOUNT OFF comes before the transaction because under NOCOUNT ON the server reports no
  // row counts, and the apply needs them to tell whether a keyed edit changed exactly one row.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", sql[0],
                                              sql[1], sql[2], "COMMIT TRANSACTION"}));

  // The root object form; a dry_run key inside has no effect, and a dry run sends nothing
  // after the catalogue queries.
  const std::string wrapped = std::string(R"({"dry_run":1,"ops":[)") + kUpdate + "]}";
  EXPECT_EQ(Apply("t", wrapped), ok_answer(1, {sql[0]}, false));
  // The argument alone decides: the same operations ran in the call above, where it was 0. A dry
  // run still lists the statement it built, with a row count of 0.
  EXPECT_EQ(Apply("t", wrapped, 1), ok_answer(0, {sql[0]}, true));
  EXPECT_TRUE(Sent().empty());
  // Three batches show that the dry run did connect and read the catalogue, which an empty Sent
  // alone would not prove.
  EXPECT_EQ(Journal().back().batches.size(), 3u);

  // A two-column key, in key order; a count db-lib cannot report is not a failure.
  Respond(kDeleteSql, {});
  // A missing count and a count of 0 are different things. Here nothing is reported, so the delete
  // commits and adds 0 to the total; an edit that reports 0 rows fails the apply.
  EXPECT_EQ(Apply("ab", std::string("[") + kDelete + "]"), ok_answer(0, {kDeleteSql}, false));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION",
                                              kDeleteSql, "COMMIT TRANSACTION"}));
}

TEST_F(EditGridTest, ApplyRefusalsAndCallFailuresSendNoEdit) {
  Tables();
  const std::string no_key =
      std::string("table dbo.nokey has no primary key ") + kNoKeyDash + " edits refused";
  // The batch count tells at which stage a case is refused. Malformed operations and control
  // characters stop before a connection (0), an unknown table after the opening and the column
  // query (2), and a missing key or a bad operation after the key query as well (3).
  struct {
    const char* why;
    const char* table;
    std::string ops;
    std::string answer;
    size_t batches;  // sent on the last connection; 0: no connection was made
  } cases[] = {
      {"not JSON", "t", "[", envelope("ops_json is not valid JSON"), 0},
      {"empty array", "t", "[]", envelope("ops_json must be a non-empty array of operations"), 0},
      {"ops holds an object", "t", R"({"ops":{}})",
       envelope("ops_json must be a non-empty array of operations"), 0},
      {"a number", "t", "5", envelope("ops_json must be a non-empty array of operations"), 0},
      {"no such table", "missing", std::string("[") + kUpdate + "]",
       envelope("table not found: dbo.missing"), 2},
      {"no key", "nokey", R"([{"op":"delete","pk":{"x":1}}])", envelope(no_key), 3},
      {"merge after an update", "t", std::string("[") + kUpdate + R"(,{"op":"merge"}])",
       failed_answer({kUpdateSql}, false, "unknown op 'merge' (update|insert|delete)"), 3},
      {"missing op first", "t", std::string("[1,") + kUpdate + "]",
       failed_answer({}, false, "operation missing 'op'"), 3},
      {"unknown column after an update", "t",
       std::string("[") + kUpdate + R"(,{"op":"update","pk":{"id":1},"values":{"x":1}}])",
       envelope("unknown column 'x'"), 3},
      {"ID is not the key column id", "t", R"([{"op":"delete","pk":{"ID":1}}])",
       envelope("missing PK value for 'id'"), 3},
      {"a value holding U+0000", "t",
       R"([{"op":"update","pk":{"id":1},"values":{"name":"a\u0000b"}}])",
       envelope("unsupported value for column 'name'"), 3},
      {"a control byte in the table name", "t\x02", std::string("[") + kUpdate + "]",
       envelope("table name holds a control character"), 0},
  };
  // Names in pk are compared with regard to case, so ID does not supply the key column id, while
  // the Name in kUpdate does find the column name among the values.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const size_t before = Journal().size();
    // Refusals have two shapes. An unknown or missing op lists the statements built before it, so
    // the merge case shows kUpdateSql; a bad column, key or value gives the plain error answer
    // without a list.
    EXPECT_EQ(Apply(c.table, c.ops), c.answer);
    const auto j = Journal();
    if (c.batches == 0) {
      EXPECT_EQ(j.size(), before);
    } else {
      // Exactly one new connection means that the last journal record belongs to this case and not
      // to an earlier one.
      ASSERT_EQ(j.size(), before + 1);
      EXPECT_EQ(j.back().batches.size(), c.batches);
    }
  }
  // A dry run refused all the same.
  EXPECT_EQ(Apply("t", std::string("[") + kUpdate + R"(,{"op":"merge"}])", 1),
            failed_answer({kUpdateSql}, true, "unknown op 'merge' (update|insert|delete)"));

  // 300 operations: 256 built and listed, then the refusal; nothing runs.
  std::string ops = "[";
  // The limit is met while building, before a transaction starts: operation 257 is refused, the
  // 256 statements before it are listed, and even those are not sent.
  for (int i = 0; i < 300; ++i) ops += std::string(i ? "," : "") + kUpdate;
  ops += "]";
  EXPECT_EQ(Apply("t", ops),
            failed_answer(std::vector<std::string>(256, kUpdateSql), false,
                          "too many operations (max 256)"));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(EditGridTest, AnyFailedStepRollsBackAndAnswersNotOk) {
  Tables();
  const std::string s1 = "UPDATE [db].[dbo].[t] SET [qty] = 1 WHERE [id] = 1";
  const std::string s2 = "UPDATE [db].[dbo].[t] SET [qty] = 2 WHERE [id] = 2";
  const std::string s3 = "UPDATE [db].[dbo].[t] SET [qty] = 3 WHERE [id] = 3";
  const std::string s4 = "UPDATE [db].[dbo].[t] SET [qty] = 4 WHERE [id] = 4";
  Respond(s1, {zts::Item::RowCount(1)});
  Respond(s2, {zts::Item::Error(547, 16, 0,
                                "The UPDATE statement conflicted with the CHECK constraint.", 1)});
  Respond(s3, {zts::Item::RowCount(1)});
  Respond(s4, {zts::Item::RowCount(0)});
  // Number n is both key and new value, so op(2) builds exactly s2. Each call below can then be
  // read as a list of statement numbers.
  auto op = [](int n) {
    return "{\"op\":\"update\",\"pk\":{\"id\":" + std::to_string(n) + "},\"values\":{\"qty\":" +
           std::to_string(n) + "}}";
  };
  const std::string rollback = "ROLLBACK TRANSACTION";
  // Statements are numbered from 1, so the failing one is 2. s3 is listed because all statements
  // are built before the first is sent, but the journal below shows that it never ran.
  EXPECT_EQ(Apply("t", "[" + op(1) + "," + op(2) + "," + op(3) + "]"),
            failed_answer({s1, s2, s3}, false,
                          "statement 2 failed: The UPDATE statement conflicted with the CHECK "
                          "constraint. (msg 547, severity 16, state 0, line 1)"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1, s2,
                                              rollback}));

  // The row was changed by someone else since it was loaded: the edit did not happen.
  EXPECT_EQ(Apply("t", "[" + op(1) + "," + op(4) + "," + op(3) + "]"),
            failed_answer({s1, s4, s3}, false, "statement 2 changed no rows"));
  // No error came from the server here. The count of 0 alone is enough to undo s1, which had
  // already succeeded.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1, s4,
                                              rollback}));

  // COMMIT and BEGIN that fail.
  Respond("COMMIT TRANSACTION", {zts::Item::Error(3930, 16, 1, "The transaction is doomed.")});
  // The failing COMMIT answers without the "statement n failed" prefix, since no edit is to blame.
  // Its responder stays registered, so no later apply in this test could commit.
  EXPECT_EQ(Apply("t", "[" + op(1) + "]"),
            failed_answer({s1}, false,
                          "The transaction is doomed. (msg 3930, severity 16, state 1, line 1)"));
  // A ROLLBACK follows the failed COMMIT because the transaction may still be open on the session.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1,
                                              "COMMIT TRANSACTION", rollback}));
}

// A keyed edit (UPDATE, DELETE) must change exactly one row: a key not unique in the data, or
// a collation looser than the literal, changes several and the whole apply is rolled back.
TEST_F(EditGridTest, KeyedEditsChangeExactlyOneRow) {
  Tables();
  // Each case runs this edit first and it changes one row, so the edit under test is statement 2
  // and a rollback has earlier work to undo.
  const std::string first = "UPDATE [db].[dbo].[t] SET [qty] = 1 WHERE [id] = 1";
  Respond(first, {zts::Item::RowCount(1)});
  struct {
    const char* why;
    std::string op;
    std::string sql;
    int64_t count;
    std::string error;  // empty: committed
  } cases[] = {
      {"update of one row", R"({"op":"update","pk":{"id":2},"values":{"qty":2}})",
       "UPDATE [db].[dbo].[t] SET [qty] = 2 WHERE [id] = 2", 1, ""},
      {"update of none", R"({"op":"update","pk":{"id":3},"values":{"qty":3}})",
       "UPDATE [db].[dbo].[t] SET [qty] = 3 WHERE [id] = 3", 0, "statement 2 changed no rows"},
      {"update of two", R"({"op":"update","pk":{"id":4},"values":{"qty":4}})",
       "UPDATE [db].[dbo].[t] SET [qty] = 4 WHERE [id] = 4", 2,
       "statement 2 changed 2 rows, not 1"},
      {"delete of three", R"({"op":"delete","pk":{"id":5}})",
       "DELETE FROM [db].[dbo].[t] WHERE [id] = 5", 3, "statement 2 changed 3 rows, not 1"},
      // An insert is no keyed edit: a trigger's extra rows are its own business.
      {"insert counted twice", R"({"op":"insert","values":{"id":6}})",
       "INSERT INTO [db].[dbo].[t] ([id]) VALUES (6)", 2, ""},
  };
  const std::string op1 = R"({"op":"update","pk":{"id":1},"values":{"qty":1}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Respond(c.sql, {zts::Item::RowCount(c.count)});
    const std::string a = Apply("t", "[" + op1 + "," + c.op + "]");
    if (c.error.empty()) {
      // The total adds the first edit's row to the case's count. The insert that reports 2 rows
      // commits with 3.
      EXPECT_EQ(a, ok_answer(1 + c.count, {first, c.sql}, false));
      EXPECT_EQ(Sent().back(), "COMMIT TRANSACTION");
    } else {
      EXPECT_EQ(a, failed_answer({first, c.sql}, false, c.error));
      EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", first,
                                                  c.sql, "ROLLBACK TRANSACTION"}));
    }
  }
}

// The session's ANSI_WARNINGS make a value longer than its column fail its statement (8152)
// instead of being cut silently: the apply is rolled back.
TEST_F(EditGridTest, ValueLongerThanItsColumnFailsTheApply) {
  Tables();
  const std::string sql = "UPDATE [db].[dbo].[t] SET [name] = N'far too long' WHERE [id] = 1";
  // The text has 12 characters and fits nvarchar(50), so the library's own check lets it through
  // and the refusal is the server's. A text too long for the declared type is refused earlier,
  // before a transaction begins.
  Respond(sql, {zts::Item::StringTooLong(1)});
  EXPECT_EQ(Apply("t", R"([{"op":"update","pk":{"id":1},"values":{"name":"far too long"}}])"),
            failed_answer({sql}, false,
                          "statement 1 failed: String or binary data would be truncated. (msg "
                          "8152, severity 16, state 30, line 1)"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", sql,
                                              "ROLLBACK TRANSACTION"}));
}

TEST_F(EditGridTest, BeginThatFailsSendsNoEdit) {
  Tables();
  Respond("BEGIN TRANSACTION", {zts::Item::Error(1222, 16, 1, "Lock request time out.")});
  EXPECT_EQ(Apply("t", std::string("[") + kUpdate + "]"),
            failed_answer({kUpdateSql}, false,
                          "Lock request time out. (msg 1222, severity 16, state 1, line 1)"));
  // A ROLLBACK is sent even though BEGIN failed, and no edit goes out in between: without a
  // transaction each edit would commit on its own.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION",
                                              "ROLLBACK TRANSACTION"}));
}

// db-lib keeps a timed-out session when its handler answers INT_TIMEOUT.
int keep_session_on_timeout(DBPROCESS* dbproc, int severity, int dberr, int oserr, char* dberrstr,
                            char* oserrstr) {
  // The library's handler runs first, so the error is reported with the same text as usual. Only
  // the return value is then changed, and only for a time-out; other errors keep the handler's
  // decision.
  const int r = zk_err_handler(dbproc, severity, dberr, oserr, dberrstr, oserrstr);
  return dberr == SYBETIME ? INT_TIMEOUT : r;
}

TEST_F(EditGridTest, StatementThatTimesOutIsRolledBack) {
  Tables();
  const std::string s1 = "UPDATE [db].[dbo].[t] SET [qty] = 1 WHERE [id] = 1";
  const std::string slow = "UPDATE [db].[dbo].[t] SET [qty] = 2 WHERE [id] = 2";
  Respond(s1, {zts::Item::RowCount(1)});
  Respond(slow, {zts::Item::Hang()});
  const std::string ops = R"([{"op":"update","pk":{"id":1},"values":{"qty":1}},)"
                          R"({"op":"update","pk":{"id":2},"values":{"qty":2}}])";
  // Both halves of the test expect this text, because keeping the session changes what is sent
  // afterwards and not what the caller is told.
  const std::string timed_out =
      "statement 2 failed: Adaptive Server connection timed out (dberr=20003, oserr=0: Success)";
  // The session is closed by the time-out: the server rolls back with it.
  auto t0 = steady_clock::now();
  EXPECT_EQ(Apply("t", ops, 0, "db", nullptr, "\"timeout_s\":1"),
            failed_answer({s1, slow}, false, timed_out));
  // The time-out is one second, so four leave room for a slow machine and still catch an apply
  // that goes on waiting for the hanging statement.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));
  // There is no ROLLBACK in the list, because the connection it would travel on is already closed.
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1, slow}));
  // A session db-lib keeps after cancelling hears the ROLLBACK.
  dberrhandle(keep_session_on_timeout);
  t0 = steady_clock::now();
  const std::string a = Apply("t", ops, 0, "db", nullptr, "\"timeout_s\":1");
  // The handler is global to db-lib, so the library's own is put back right after the call and
  // before any check. Otherwise later tests in this process would run with the changed one.
  dberrhandle(zk_err_handler);
  EXPECT_EQ(a, failed_answer({s1, slow}, false, timed_out));
  EXPECT_LT(steady_clock::now() - t0, milliseconds(4000));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1, slow,
                                              "ROLLBACK TRANSACTION"}));
}

// A cancel in the middle of the transaction stops the running statement, sends no later one
// and still rolls back.
TEST_F(EditGridTest, CancelledInTheMiddleIsRolledBack) {
  Tables();
  const std::string s1 = "UPDATE [db].[dbo].[t] SET [qty] = 1 WHERE [id] = 1";
  const std::string slow = "UPDATE [db].[dbo].[t] SET [qty] = 2 WHERE [id] = 2";
  const std::string s3 = "UPDATE [db].[dbo].[t] SET [qty] = 3 WHERE [id] = 3";
  Respond(s1, {zts::Item::RowCount(1)});
  Respond(slow, {zts::Item::Hang()});
  Respond(s3, {zts::Item::RowCount(1)});
  const std::string ops = R"([{"op":"update","pk":{"id":1},"values":{"qty":1}},)"
                          R"({"op":"update","pk":{"id":2},"values":{"qty":2}},)"
                          R"({"op":"update","pk":{"id":3},"values":{"qty":3}}])";
  // The apply blocks on the hanging statement, so it runs on its own thread and leaves this one
  // free to cancel. The lambda refers to `ops`, which is declared before the future: if an
  // assertion returns early, the future's destructor waits for the thread while `ops` still
  // exists.
  auto f = std::async(std::launch::async, [&] {
    return Apply("t", ops, 0, "db", nullptr, "\"timeout_s\":30,\"request_id\":\"grid\"");
  });
  // Waits up to about five seconds (1000 rounds of 5 ms) until the slow statement is some
  // connection's last batch. A cancel sent sooner could arrive during the catalogue queries or s1,
  // and the statement number in the answer would be wrong.
  bool sent = false;
  for (int i = 0; i < 1000 && !sent; ++i) {
    for (const auto& c : Journal()) sent = sent || (!c.batches.empty() && c.batches.back() == slow);
    if (!sent) std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(sent);
  const auto t0 = steady_clock::now();
  // The id is the request_id in the apply's settings; found is true because that call is still
  // running.
  EXPECT_EQ(take(zelk_core_cancel("grid")), "{\"ok\":true,\"found\":true,\"error\":null}");
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), failed_answer({s1, slow, s3}, false, "statement 2 failed: cancelled by request"));
  // The apply's own time-out is 30 seconds, so an end within 2.5 can only be the work of the
  // cancel.
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", s1, slow,
                                              "ROLLBACK TRANSACTION"}));
  // The statement was stopped by one attention signal on the same connection. The session survives
  // that, which is why the ROLLBACK could still be sent.
  EXPECT_EQ(Journal().back().attentions, 1);
}

TEST_F(EditGridTest, ApplyHostileNamesWholeKeysAndWideTables) {
  // "]" doubled in every part of the three-part name, quotes inside the catalogue's literals.
  Table("s]", "it's", {{"k]"}, {"v", "nvarchar(10)"}}, {"k]"});
  // In the three-part name only closing brackets are doubled: s] becomes [s]]], while the
  // apostrophe of it's stays single, because it needs doubling only inside a literal.
  const std::string hostile = "UPDATE [d]]b].[s]]].[it's] SET [v] = N'x' WHERE [k]]] = 1";
  Respond(hostile, {zts::Item::RowCount(1)});
  EXPECT_EQ(Apply("it's", R"([{"op":"update","pk":{"k]":1},"values":{"V":"x"}}])", 0, "d]b",
                  "s]"),
            ok_answer(1, {hostile}, false));
  EXPECT_EQ(Journal().back().batches[0], Opening("d]]b"));
  // The operation is an empty object, which would be refused as well. The answer names the
  // database, so names are checked before operations are looked at.
  EXPECT_EQ(Apply("t", "[{}]", 0, "d\x1f"), envelope("database name holds a control character"));

  // A 128-character non-ASCII name; a key of 20 columns, every one in the condition; the
  // 600th column of a wide table.
  const std::string han = longest_name();
  std::vector<TCol> cols;
  std::vector<std::string> key;
  std::string pk, where;
  for (int i = 1; i <= 600; ++i) cols.push_back({"c" + std::to_string(i)});
  cols.push_back({han});
  // Builds the key's JSON and the expected condition side by side: "c1":1,"c2":2 goes with [c1] =
  // 1 AND [c2] = 2. A key part missing from the statement would change the text and could widen
  // the edit to more rows.
  for (int i = 1; i <= 20; ++i) {
    key.push_back("c" + std::to_string(i));
    pk += (i > 1 ? ",\"c" : "\"c") + std::to_string(i) + "\":" + std::to_string(i);
    where += (i > 1 ? " AND [c" : "[c") + std::to_string(i) + "] = " + std::to_string(i);
  }
  Table("dbo", han, cols, key);
  // The SET list names the 600th column and the long-named 601st. The operation writes C600, and
  // the statement must carry the catalogue's c600.
  const std::string wide = "UPDATE [db].[dbo].[" + han + "] SET [c600] = 6, [" + han +
                           "] = 7 WHERE " + where;
  Respond(wide, {zts::Item::RowCount(1)});
  EXPECT_EQ(Apply(han.c_str(), "[{\"op\":\"update\",\"pk\":{" + pk + "},\"values\":{\"C600\":6,\"" +
                                   han + "\":7}}]"),
            ok_answer(1, {wide}, false));
}

// The demo's Sales tables: the grid a console user opens, and edits that commit, that name a
// row no longer there, and that a constraint refuses.
TEST_F(EditGridTest, DemoTables) {
  // Replaces the server that SetUp started. The port has to be taken again as well, since the
  // lambdas below and the journal helpers must address the same server.
  server_ = std::make_unique<zts::Server>(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO));
  port_ = server_->Start(0);
  auto conn = [&] {
    return testing_common::conn_json(port_, "sa", "Demo#2024", ",\"database\":\"Sales\"");
  };
  auto load = [&](const char* table, int max_rows) {
    return take(zelk_core_editgrid_load(conn().c_str(), nullptr, nullptr, table, max_rows));
  };
  // With a null database the edits run in Sales, named by the settings, and the statements still
  // carry that name as their first part.
  auto apply = [&](const char* table, const std::string& ops) {
    return take(zelk_core_editgrid_apply(conn().c_str(), nullptr, nullptr, table, ops.c_str(), 0));
  };
  const std::string customers = load("Customers", 0);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the answer begins with this text.
  EXPECT_EQ(customers.rfind("{\"ok\":true,\"columns\":[{\"name\":\"CustomerID\",\"type\":\"int\","
                            "\"nullable\":false,\"is_identity\":true,\"is_computed\":false}",
                            0),
            0u)
      << customers;
  EXPECT_NE(customers.find("\"pk_columns\":[\"CustomerID\"],\"rows\":[[1,\"Alfreds Futterkiste\""),
            std::string::npos);
  EXPECT_EQ(Journal().back().batches.back(),
            "SELECT TOP (200) [CustomerID], [Name], [Email], [City], [Country], [CreatedAt], "
            "[IsActive], [CreditLimit] FROM [dbo].[Customers] ORDER BY [CustomerID]");
  EXPECT_NE(load("ProductSuppliers", 10).find("\"pk_columns\":[\"ProductID\",\"SupplierID\"]"),
            std::string::npos);
  EXPECT_NE(load("AuditLog", 10).find("grid is read-only"), std::string::npos);
  EXPECT_EQ(load("vCustomerOrders", 10), envelope("table not found: dbo.vCustomerOrders"));

  // The city is spelled in UTF-8 bytes and must equal the text sent in the operation. The literal
  // keeps its N prefix so that the server reads it as Unicode.
  const std::string rename =
      "UPDATE [Sales].[dbo].[Customers] SET [City] = N'K\xC3\xB6ln' WHERE [CustomerID] = 5";
  EXPECT_EQ(apply("Customers", R"([{"op":"update","pk":{"CustomerID":5},"values":{"city":"Köln"}}])"),
            ok_answer(1, {rename}, false));
  const std::string gone = "DELETE FROM [Sales].[dbo].[ProductSuppliers] WHERE [ProductID] = 2 "
                           "AND [SupplierID] = 9";
  // The server really looks for the row here. No supplier 9 is listed for product 2, so the delete
  // reports 0 rows and the apply fails instead of passing as done.
  EXPECT_EQ(apply("ProductSuppliers", R"([{"op":"delete","pk":{"SupplierID":9,"ProductID":2}}])"),
            failed_answer({gone}, false, "statement 1 changed no rows"));
  const std::string negative =
      "UPDATE [Sales].[dbo].[Customers] SET [CreditLimit] = -1 WHERE [CustomerID] = 1";
  // The first edit is valid and already ran in the call above. The second breaks the check
  // constraint, so the list below ends in ROLLBACK and takes the first edit with it.
  const std::string a = apply(
      "Customers", "[{\"op\":\"update\",\"pk\":{\"CustomerID\":5},\"values\":{\"City\":\"K\xC3\xB6ln\"}},"
                   R"({"op":"update","pk":{"CustomerID":1},"values":{"CreditLimit":-1}}])");
  EXPECT_NE(a.find("\"error\":\"statement 2 failed: The UPDATE statement conflicted with the CHECK "
                   "constraint \\\"CK_Customers_CreditLimit\\\"."),
            std::string::npos)
      << a;
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SET NOCOUNT OFF", "BEGIN TRANSACTION", rename,
                                              negative, "ROLLBACK TRANSACTION"}));
}

// ------------------------------------------------------------------------------ round trip

struct RoundTrip {
  const char* type;     // the key column's declared type
  const char* stored;   // the server's value
  const char* literal;  // the literal the apply writes for the value the load answered
};

// Where the literal differs from the stored text, the type explains it. Money types always show
// four decimals, so 12.34 becomes 12.3400. Floats get E0, because SQL Server reads a constant
// without an exponent as decimal. Date-times are joined by T, and datetimeoffset(3) fills .5 up to
// .500. binary(4) is padded with zero bytes to 0x01AB0000. char(10) loses its padding, but
// nvarchar keeps the spaces that were stored.
const RoundTrip kRoundTrips[] = {
    {"int", "-7", "-7"},
    {"bigint", "-9223372036854775808", "-9223372036854775808"},
    {"tinyint", "255", "255"},
    {"bit", "1", "1"},
    {"decimal(12,2)", "25000.00", "25000.00"},
    {"decimal(38,20)", "1.00000000000000000001", "1.00000000000000000001"},
    {"numeric(38,0)", "-99999999999999999999999999999999999999",
     "-99999999999999999999999999999999999999"},
    {"money", "-922337203685477.5808", "-922337203685477.5808"},
    {"smallmoney", "12.34", "12.3400"},
    {"float", "0.1", "0.1E0"},
    {"real", "3.5", "3.5E0"},
    {"date", "0001-01-01", "N'0001-01-01'"},
    {"time(0)", "13:45:01", "N'13:45:01'"},
    {"time(7)", "23:59:59.9999999", "N'23:59:59.9999999'"},
    {"datetime", "2023-01-09 08:15:00.997", "N'2023-01-09T08:15:00.997'"},
    {"datetime", "1753-01-01 00:00:00.003", "N'1753-01-01T00:00:00.003'"},
    {"smalldatetime", "2079-06-06 23:59:00", "N'2079-06-06T23:59:00'"},
    {"datetime2(7)", "9999-12-31 23:59:59.9999999", "N'9999-12-31T23:59:59.9999999'"},
    {"datetime2(0)", "2023-01-09 08:15:00", "N'2023-01-09T08:15:00'"},
    {"datetimeoffset(7)", "2023-03-14 13:05:09.1234567 +05:30",
     "N'2023-03-14T13:05:09.1234567+05:30'"},
    {"datetimeoffset(0)", "0001-01-01 00:00:00 -14:00", "N'0001-01-01T00:00:00-14:00'"},
    {"datetimeoffset(3)", "2024-03-01 00:10:00.5 +05:45", "N'2024-03-01T00:10:00.500+05:45'"},
    {"char(10)", "ab", "N'ab'"},
    {"nvarchar(20)", "abc   ", "N'abc   '"},
    {"varchar(10)", " x ", "N' x '"},
    {"varbinary(16)", "0x01AB", "0x01AB"},
    {"binary(4)", "0x01AB", "0x01AB0000"},
    {"uniqueidentifier", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
     "N'6F9619FF-8B86-D011-B42D-00C04FC964FF'"},
};

// The load's first value of a row, as the JSON text it answered.
std::string first_value(const std::string& answer) {
  // Numbers are kept as raw text. Parsed into a double, a decimal of 38 digits would lose its
  // tail, and the key sent back would name another row.
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), YYJSON_READ_NUMBER_AS_RAW);
  yyjson_val* v = yyjson_arr_get_first(
      yyjson_arr_get_first(yyjson_obj_get(yyjson_doc_get_root(d), "rows")));
  char* text = v ? yyjson_val_write(v, 0, nullptr) : nullptr;
  std::string out = text ? text : "<none>";
  free(text);
  yyjson_doc_free(d);
  return out;
}

// A row loaded with a key of each type, sent back as its key and as its new value, names
// exactly that value: the server receives the literal, in both date forms of the load.
TEST_F(EditGridTest, EveryTypeRoundTripsAsKeyAndValue) {
  for (size_t i = 0; i < std::size(kRoundTrips); ++i) {
    const RoundTrip& c = kRoundTrips[i];
    // Each entry has a table of its own, because some types occur twice and responders are chosen
    // by statement text.
    const std::string table = "rt" + std::to_string(i);
    Table("dbo", table, {{"k", c.type, false, false, false}, {"v", "int"}}, {"k"});
    Respond("SELECT TOP (200) [k], [v] FROM [dbo].[" + table + "] ORDER BY [k]",
            {result({{"k", c.type, false}, {"v", "int"}}, {{c.stored, "1"}})});
    // The literal stands once as the new value and once in the condition, so a conversion that
    // differed between values and keys would show.
    const std::string update = "UPDATE [db].[dbo].[" + table + "] SET [k] = " + c.literal +
                               ", [v] = 2 WHERE [k] = " + c.literal;
    Respond(update, {zts::Item::RowCount(1)});
    // Only the load is given the dates setting. The apply below runs without it and must turn both
    // forms into the same literal.
    for (const char* dates : {"", ",\"dates\":\"classic\""}) {
      SCOPED_TRACE(std::string(c.type) + " " + c.stored + dates);
      const std::string loaded =
          first_value(Load(table.c_str(), 0, nullptr, "db", dates));
      // The loaded text goes in unchanged, as a client would return it. For the first entry this
      // gives "pk":{"k":-7} and "values":{"k":-7,"v":2}.
      const std::string ops =
          R"([{"op":"update","pk":{"k":)" + loaded + R"(},"values":{"k":)" + loaded + R"(,"v":2}}])";
      EXPECT_EQ(Apply(table.c_str(), ops), ok_answer(1, {update}, false)) << loaded;
      const auto sent = Sent();
      // Index 2 is the first edit, after SET NOCOUNT OFF and BEGIN TRANSACTION. The size is tested
      // first so that a refused apply fails the check instead of reading past the end.
      EXPECT_TRUE(sent.size() > 2 && sent[2] == update);
    }
  }
}

// A text the column's type cannot hold is refused before any edit is sent, naming the column.
TEST_F(EditGridTest, ValueTheTypeCannotHoldIsRefusedBeforeSending) {
  Table("dbo", "d", {{"k", "int", false, false, false}, {"at", "datetime2(3)"},
                     {"n", "nvarchar(3)"}},
        {"k"});
  struct Case {
    const char* ops;
    const char* error;
  };
  // Each value misses its type narrowly: 30 February does not exist, .1234 has one fraction digit
  // more than datetime2(3) holds, and abcd is one character over nvarchar(3). Keys are checked
  // like values. In the last case the first delete is valid, yet the 2.5 in the second refuses the
  // whole call.
  const Case cases[] = {
      {R"([{"op":"update","pk":{"k":1},"values":{"at":"2023-02-30T00:00:00"}}])",
       "value for column 'at' does not fit its type datetime2(3)"},
      {R"([{"op":"update","pk":{"k":1},"values":{"at":"2023-01-09T08:15:00.1234"}}])",
       "value for column 'at' does not fit its type datetime2(3)"},
      {R"([{"op":"insert","values":{"k":2,"n":"abcd"}}])",
       "value for column 'n' does not fit its type nvarchar(3)"},
      {R"([{"op":"delete","pk":{"k":"one"}}])", "value for column 'k' does not fit its type int"},
      {R"([{"op":"delete","pk":{"k":1}},{"op":"delete","pk":{"k":2.5}}])",
       "value for column 'k' does not fit its type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    // The whole answer is compared, and it has no statement list, not even in the last case, where
    // one delete could be built.
    EXPECT_EQ(Apply("d", c.ops), envelope(c.error));
    // The catalogue was read; no transaction began.
    EXPECT_TRUE(Sent().empty());
  }
}

}  // namespace
