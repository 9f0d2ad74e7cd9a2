// The script command end to end: every action's text byte for byte, the catalogue statements
// it sends, and the failures that must never pass for an object without columns or key.
#include <cstdio>

#include <gmock/gmock.h>

#include "script_fixture.h"

using namespace e2e;
using namespace script_e2e;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::StartsWith;

namespace {

// The expected text for Orders, shared by the "create", "alter" and "drop_create" checks. The key
// constraint brings its own leading comma on a separate line, so the last column line ends without
// one whether or not a key follows.
const std::string kCreateOrders = Lines({
    "CREATE TABLE [Sales].[dbo].[Orders] (",
    "    [Id] int NOT NULL IDENTITY(1,1),",
    "    [Note] nvarchar(50) NULL",
    "    , CONSTRAINT [PK_Orders] PRIMARY KEY CLUSTERED ([Id] ASC)",
    ");",
    "GO",
});

// For a table, "alter" gives the same CREATE TABLE text as "create"; the two answers differ only
// in their title. The statement names the table in three parts, database included, while the title
// holds just schema and name.
TEST_F(ScriptTest, CreateAndAlterOfATable) {
  Table("dbo", "Orders", PlainTable("Orders", kOrders, {"Id"}));
  EXPECT_EQ(Script("table", "Orders", "create"), Answer("create - dbo.Orders", kCreateOrders));
  // The whole definition in one batch.
  EXPECT_EQ(Sent(), std::vector<std::string>{Stmt(kTableDefBatch, "dbo", "Orders")});
  EXPECT_EQ(Script("table", "Orders", "alter"), Answer("alter - dbo.Orders", kCreateOrders));
  // An empty schema is dbo.
  EXPECT_EQ(Script("table", "Orders", "create", ""), Answer("create - dbo.Orders", kCreateOrders));
}

// T has columns but an empty key, V has no columns at all. T must still get its scripts, with a
// placeholder where the key condition would stand, while V must be refused by every action tried
// on it.
TEST_F(ScriptTest, TablesWithoutKeyOrColumns) {
  // The flags after the type are identity, then nullable; a fifth one, used in the Templates test,
  // marks a computed column. So "a" is NOT NULL and "b" accepts NULL.
  const std::vector<Col> t = {{"a", "int", false, false}, {"b", "varchar(max)", false, true}};
  Columns("dbo", "T", t);
  // An empty key is an answer in its own right: the query succeeded and found no key columns. A
  // key query that fails is a different case, and FailingCatalogueWalksFailTheAction expects an
  // error for it.
  Key("dbo", "T", {});
  Table("dbo", "T", PlainTable("T", t, {}));
  Columns("dbo", "V", {});
  Table("dbo", "V", {});
  EXPECT_EQ(SqlOf(Script("table", "T", "create")),
            Lines({"CREATE TABLE [Sales].[dbo].[T] (", "    [a] int NOT NULL,",
                   "    [b] varchar(max) NULL", ");", "GO"}));
  // The comma opens the second item instead of closing the first. Each value is a "--" comment
  // running to the end of its line, so a comma written after it would be swallowed by the comment.
  EXPECT_EQ(SqlOf(Script("table", "T", "update")),
            Lines({"UPDATE [dbo].[T]", "SET", "    [a] = -- <int>",
                   "    , [b] = -- <varchar(max), null>", "WHERE <search condition>", "GO"}));
  // Run as they stand, neither template parses: no row is touched.
  EXPECT_EQ(SqlOf(Script("table", "T", "delete")),
            Lines({"DELETE FROM [dbo].[T]", "WHERE <search condition>", "GO"}));
  // These two actions read the definition batch and the three below read the column query, hence
  // the two wordings of the error. A change to one path does not carry over to the other.
  for (const char* action : {"create", "alter"}) {
    EXPECT_EQ(Script("table", "V", action), envelope("table not found or has no columns: dbo.V"));
  }
  // The kind here is "view", yet the message still says "table": the kind does not shape this
  // error.
  for (const char* action : {"insert", "update", "delete"}) {
    EXPECT_EQ(Script("view", "V", action), envelope("table not found: dbo.V"));
  }
}

// The three templates treat special columns differently. INSERT leaves out identity and computed
// columns, UPDATE leaves out the computed ones but does list the identity column, and DELETE uses
// nothing but the key. The tables below put those columns first, in the middle and last, because
// the commas are what goes wrong when a column is skipped.
TEST_F(ScriptTest, Templates) {
  // The identity column last: the INSERT list ends at the column before it, without a comma.
  Columns("dbo", "Orders",
          {{"CustomerID", "int", false, false}, {"Note", "nvarchar(50)", false, true},
           {"Total", "decimal(18,2)", false, false}, {"OrderID", "int", true, false}});
  Key("dbo", "Orders", {"OrderID"});
  Columns("dbo", "Lines", {{"OrderID", "int", false, false}, {"LineNo", "smallint", false, false}});
  // Two key columns make the WHERE clause grow a second line, "    AND [LineNo] = ...". The order
  // of the conditions is the order of the key.
  Key("dbo", "Lines", {"OrderID", "LineNo"});
  // A computed column in the middle, an identity column first.
  Columns("dbo", "Calc", {{"Id", "int", true, false}, {"Total", "decimal(16,2)", false, true, true},
                          {"Qty", "int", false, false}});
  // With Id and Total skipped, Qty is both the first and the last column of the INSERT, so neither
  // of its lines may carry a comma. In the UPDATE only Total drops out, and Qty follows Id with a
  // leading comma.
  Key("dbo", "Calc", {"Id"});
  struct {
    const char* obj;
    const char* action;
    std::string sql;
  } cases[] = {
      {"Orders", "insert",
       Lines({"INSERT INTO [dbo].[Orders] (", "    [CustomerID],", "    [Note],", "    [Total]", ")",
              "VALUES (", "    -- <CustomerID, int>", "    , -- <Note, nvarchar(50), null>",
              "    , -- <Total, decimal(18,2)>", ");", "GO"})},
      {"Orders", "update",
       Lines({"UPDATE [dbo].[Orders]", "SET", "    [CustomerID] = -- <int>",
              "    , [Note] = -- <nvarchar(50), null>", "    , [Total] = -- <decimal(18,2)>",
              "    , [OrderID] = -- <int>", "WHERE [OrderID] = -- <pk value>", "GO"})},
      {"Orders", "delete",
       Lines({"DELETE FROM [dbo].[Orders]", "WHERE [OrderID] = -- <pk value>", "GO"})},
      {"Lines", "update",
       Lines({"UPDATE [dbo].[Lines]", "SET", "    [OrderID] = -- <int>",
              "    , [LineNo] = -- <smallint>", "WHERE [OrderID] = -- <pk value>",
              "    AND [LineNo] = -- <pk value>", "GO"})},
      // The server makes computed values: no template assigns one.
      {"Calc", "insert",
       Lines({"INSERT INTO [dbo].[Calc] (", "    [Qty]", ")", "VALUES (", "    -- <Qty, int>", ");",
              "GO"})},
      {"Calc", "update",
       Lines({"UPDATE [dbo].[Calc]", "SET", "    [Id] = -- <int>", "    , [Qty] = -- <int>",
              "WHERE [Id] = -- <pk value>", "GO"})},
      {"Lines", "delete",
       Lines({"DELETE FROM [dbo].[Lines]", "WHERE [OrderID] = -- <pk value>",
              "    AND [LineNo] = -- <pk value>", "GO"})},
  };
  // The trace names the table and the action, since one failing comparison in a loop would
  // otherwise not tell which case it belongs to.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.obj) + " " + c.action);
    EXPECT_EQ(Script("table", c.obj, c.action),
              Answer(std::string(c.action) + " - dbo." + c.obj, c.sql));
  }
}

// select_top and drop are built from the names in the call. Nothing is registered with the server
// here, and the loop at the end checks that no session received a statement.
TEST_F(ScriptTest, ScriptsFromNamesAlone) {
  EXPECT_EQ(Script("table", "Orders", "select_top"),
            Answer("select_top - dbo.Orders",
                   Lines({"-- select_top - dbo.Orders",
                          "SELECT TOP (1000) [Orders].* FROM [Sales].[dbo].[Orders] WITH (NOLOCK)",
                          "-- ORDER BY"})));
  // The last two rows fix the fallback: a kind outside the five known words is written as TABLE,
  // and the words are compared with their case, so "View" is not "view".
  struct {
    const char* kind;
    const char* keyword;
  } kinds[] = {{"table", "TABLE"},         {"view", "VIEW"},       {"procedure", "PROCEDURE"},
               {"function", "FUNCTION"},   {"trigger", "TRIGGER"}, {"synonym", "TABLE"},
               {"View", "TABLE"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(Script(k.kind, "Orders", "drop"),
              Answer("drop - dbo.Orders",
                     Lines({std::string("DROP ") + k.keyword + " [dbo].[Orders];", "GO"})));
  }
  // Neither touched the catalogue.
  for (size_t i = 0; i < Journal().size(); ++i) EXPECT_TRUE(Sent(i).empty()) << i;
}

// Which database a script names: the argument of the call if it holds a name, else the "database"
// of the connection settings, else master. An empty argument counts as not given, as the second
// case shows.
TEST_F(ScriptTest, DatabaseChosen) {
  const std::string top = "SELECT TOP (1000) [Orders].* FROM [%s].[dbo].[Orders] WITH (NOLOCK)";
  struct {
    const char* database;
    std::string settings;
    std::string db;
  } cases[] = {
      {"Sales", "", "[Sales]"},
      {"", ",\"database\":\"Sales\"", "[Sales]"},
      {nullptr, "", "[master]"},
      {"Sa]les", "", "[Sa]]les]"},
  };
  for (const auto& c : cases) {
    // The placeholder "[%s]" is replaced with its brackets, four characters in all, because the
    // values in the table already carry theirs. That lets the last case state the doubled "]"
    // literally: Sa]les becomes [Sa]]les].
    std::string want = top;
    want.replace(want.find("[%s]"), 4, c.db);
    EXPECT_EQ(SqlOf(Script("table", "Orders", "select_top", "dbo", c.database, c.settings)),
              Lines({"-- select_top - dbo.Orders", want, "-- ORDER BY"}));
  }
  Table("dbo", "Orders", PlainTable("Orders", kOrders, {"Id"}));
  // Forty bytes reach exactly to the "\r" after the opening parenthesis: 13 for "CREATE TABLE ", 9
  // for the database, 15 for the rest of the name with its dots, then " (" and "\r". This shows
  // that the create path quotes the database name like the select_top path does.
  EXPECT_EQ(SqlOf(Script("table", "Orders", "create", "dbo", "Sa]les")).substr(0, 40),
            "CREATE TABLE [Sa]]les].[dbo].[Orders] (\r");
}

// The order of the checks is part of the contract, since a call with several faults reports the
// first one. The journal is used to tell the checks made before a session is opened from those
// made after it.
TEST_F(ScriptTest, FrameChecksInOrder) {
  // An unknown action (compared byte for byte) is refused before any session is opened.
  EXPECT_EQ(Script("table", "Orders", "SELECT_TOP"), envelope("unknown action: SELECT_TOP"));
  EXPECT_EQ(Script("table", "Orders", "bogus"), envelope("unknown action: bogus"));
  // Still empty after two refused actions: a misspelt action costs no login.
  EXPECT_TRUE(Journal().empty());
  // "[]" is well-formed JSON, so this is refused for not being an object and not for a parse
  // error.
  EXPECT_EQ(take(zelk_core_script_object("[]", "Sales", "table", "dbo", "T", "create")),
            envelope("conn_json must be a JSON object"));
  // A null action is reported as missing, not as unknown.
  EXPECT_EQ(take(zelk_core_script_object(Conn().c_str(), "Sales", "table", "dbo", "T", nullptr)),
            envelope("missing required parameter: action"));
  // Kind, object name and action are all empty here, and the kind is the one reported. Reordering
  // the parameter checks would change this answer.
  EXPECT_EQ(take(zelk_core_script_object(Conn().c_str(), "Sales", "", "dbo", "", "")),
            envelope("missing required parameter: kind"));
  // A name holding a control byte is refused once the session is open.
  for (const char* obj : {"Ord\nrs", "Ord\x01rs"}) {
    // In the second name the escape "\x01" ends where it should because "r" is not a hexadecimal
    // digit; a letter from a to f in that place would become part of the escape.
    EXPECT_EQ(Script("table", obj, "select_top"), envelope("invalid identifier"));
  }
  EXPECT_EQ(Script("table", "Orders", "select_top", "db\to"), envelope("invalid identifier"));
  // Three sessions, one for each refused name: two object names and the schema with a tab. The
  // five calls before them, with a bad action, connection text or parameter, opened none.
  EXPECT_EQ(Journal().size(), 3u);
  // The session was opened, but the name was refused before a statement went out.
  EXPECT_TRUE(Sent(0).empty());
  // A "]" is part of the name: doubled inside the brackets, never a reason to refuse it.
  const std::string bracket = Script("table", "Ord]ers", "select_top", "db]o");
  EXPECT_NE(bracket.find("FROM [Sales].[db]]o].[Ord]]ers] WITH (NOLOCK)"), std::string::npos) << bracket;
  // The title shows the name as the caller gave it, with a single "]". Doubling belongs to the SQL
  // text alone.
  EXPECT_NE(bracket.find("\"title\":\"select_top - db]o.Ord]ers\""), std::string::npos) << bracket;
  // A drop script needs nothing from the catalogue, yet the session is still opened, so a database
  // that cannot be opened fails the call with the server's own message. The quotes are written as
  // \" because the text given to envelope is already escaped for JSON.
  EXPECT_EQ(Script("table", "Orders", "drop", "dbo", "nodb"),
            envelope("Cannot open database \\\"nodb\\\" requested by the login. The login "
                     "failed. (msg 4060, severity 11, state 1, line 1)"));
}

// Three tables tell three outcomes apart: one the server describes, one it answers with nothing,
// and one whose definition it refuses. Only the second may end in a DROP without a CREATE.
TEST_F(ScriptTest, DropCreateOfATable) {
  Table("dbo", "Orders", PlainTable("Orders", kOrders, {"Id"}));
  Table("dbo", "Gone", {});
  // A refused batch proves nothing about whether the table exists. If it were taken for an empty
  // answer, the script would drop a table without the text to build it again.
  Refuse(Stmt(kTableDefBatch, "dbo", "Locked"));
  // After the DROP the same text as "create", key included.
  EXPECT_EQ(Script("table", "Orders", "drop_create"),
            Answer("drop_create - dbo.Orders", "DROP TABLE [dbo].[Orders];\r\nGO\r\n" + kCreateOrders));
  // One statement serves the whole action: the DROP and the CREATE both rest on the single
  // definition batch, with no extra query to see whether the table exists.
  EXPECT_EQ(Sent(), std::vector<std::string>{Stmt(kTableDefBatch, "dbo", "Orders")});
  // A missing table: the DROP alone.
  EXPECT_EQ(Script("table", "Gone", "drop_create"),
            Answer("drop_create - dbo.Gone", Lines({"DROP TABLE [dbo].[Gone];", "GO"})));
  // Columns the server refuses to list never leave a bare DROP of a table that may exist.
  EXPECT_EQ(Script("table", "Locked", "drop_create"),
            envelope("table not found or has no columns: dbo.Locked"));
  EXPECT_EQ(Script("table", "Locked", "create"),
            envelope("table not found or has no columns: dbo.Locked"));
}

// Each responder below breaks the catalogue reading at a different point, and the case table then
// expects an error and no partial script. Partial data is the danger: a half-read column list or
// key would give a script that looks complete.
TEST_F(ScriptTest, FailingCatalogueWalksFailTheAction) {
  // The columns of Orders can be read and its key cannot. Without an error of its own, this would
  // look like a table without key, and UPDATE and DELETE would be written with "<search
  // condition>".
  Columns("dbo", "Orders", kOrders);
  Refuse(Stmt(kKeyQuery, "dbo", "Orders"));
  // The definition batch: the connection lost in the middle of a later result set, a result
  // set missing, a statement of the batch refused after the others answered.
  const TableRows keyed = PlainTable("Orders", kOrders, {"Id"});
  zts::ResultSet indexes;
  indexes.columns = kDefIndexCols;
  // Three rows are prepared so that the loss after the first one leaves rows unsent. The column
  // result before them is whole, which means a reader that checks only its columns would miss the
  // failure.
  indexes.rows = {keyed.indexes[0], keyed.indexes[0], keyed.indexes[0]};
  Respond(Stmt(kTableDefBatch, "dbo", "DefCut"),
          {result(kDefColumnCols, {keyed.columns[0].Row()}), zts::Item::DropAfterRows(indexes, 1)});
  // A whole definition has five result sets: columns, indexes, defaults, checks and foreign keys.
  // Here the fifth is missing and no error is sent, so the number of result sets is the only sign
  // that something was lost.
  Respond(Stmt(kTableDefBatch, "dbo", "DefShort"),
          {result(kDefColumnCols, {keyed.columns[0].Row()}), result(kDefIndexCols, {}),
           result(kDefDefaultCols, {}), result(kDefCheckCols, {})});
  // The first four results arrive and the error takes the place of the fifth. Dropping the foreign
  // keys silently would give a table script that parses and yet differs from the table.
  Respond(Stmt(kTableDefBatch, "dbo", "DefDenied"),
          {result(kDefColumnCols, {keyed.columns[0].Row()}), result(kDefIndexCols, {}),
           result(kDefDefaultCols, {}), result(kDefCheckCols, {}),
           zts::Item::Error(229, 14, 5, "The SELECT permission was denied on the object "
                                        "'foreign_keys', database 'mssqlsystemresource', schema "
                                        "'sys'.")});
  // A referential action no script can write.
  Respond(Stmt(kTableDefBatch, "dbo", "DefOdd"),
          {result(kDefColumnCols, {keyed.columns[0].Row()}), result(kDefIndexCols, {}),
           result(kDefDefaultCols, {}), result(kDefCheckCols, {}),
           result(kDefForeignKeyCols, {{"FK", "dbo", "R", "7", "0", "Id", "Id"}})});
  // The connection is lost in the middle of the column rows.
  zts::ResultSet half;
  half.columns = kColumnCols;
  half.rows = {{"a", "int", "0", "0"}, {"b", "int", "0", "0"}, {"c", "int", "0", "0"}};
  // Cut is broken in both places: "insert" reads the column query and "drop_create" reads the
  // definition batch. One of three rows gets through, enough to build a wrong script from.
  Respond(Stmt(kColumnsQuery, "dbo", "Cut"), {zts::Item::DropAfterRows(half, 1)});
  Respond(Stmt(kTableDefBatch, "dbo", "Cut"), {zts::Item::DropAfterRows(half, 1)});
  // The server fails the statement after some of its rows (a deadlock victim).
  Respond(Stmt(kTableDefBatch, "dbo", "Half"),
          {result(kDefColumnCols, {keyed.columns[0].Row()}),
           zts::Item::Error(1205, 13, 51, "Transaction (Process ID 52) was deadlocked on lock "
                                          "resources with another process and has been chosen "
                                          "as the deadlock victim. Rerun the transaction.")});
  Respond(Stmt(kColumnsQuery, "dbo", "Half"),
          {result(kColumnCols, {{"a", "int", "0", "0"}}),
           zts::Item::Error(1205, 13, 51, "Transaction (Process ID 52) was deadlocked on lock "
                                          "resources with another process and has been chosen "
                                          "as the deadlock victim. Rerun the transaction.")});
  Refuse(Stmt(kParametersQuery, "dbo", "p"));
  // The table is found here, and it is the page query after it that is refused. For Locked the
  // first query already fails. Both must end in "could not be read", since "not found" would be a
  // false statement about the table.
  Respond(Stmt(kUserTableQuery, "dbo", "Orders"), {result({{"name", "nvarchar(128)"}}, {{"Orders"}})});
  Refuse(Stmt(kPagesQuery, "dbo", "Orders"));
  Refuse(Stmt(kUserTableQuery, "dbo", "Locked"));
  struct {
    const char* kind;
    const char* obj;
    const char* action;
    std::string error;
  } cases[] = {
      {"table", "DefCut", "create", "table not found or has no columns: dbo.DefCut"},
      {"table", "DefShort", "create", "table not found or has no columns: dbo.DefShort"},
      {"table", "DefDenied", "create", "table not found or has no columns: dbo.DefDenied"},
      {"table", "DefDenied", "drop_create", "table not found or has no columns: dbo.DefDenied"},
      {"table", "DefOdd", "create", "table not found or has no columns: dbo.DefOdd"},
      {"table", "Orders", "update", "primary key of dbo.Orders could not be read"},
      {"table", "Orders", "delete", "primary key of dbo.Orders could not be read"},
      {"table", "Cut", "drop_create", "table not found or has no columns: dbo.Cut"},
      {"table", "Cut", "insert", "table not found: dbo.Cut"},
      {"table", "Half", "drop_create", "table not found or has no columns: dbo.Half"},
      {"table", "Half", "create", "table not found or has no columns: dbo.Half"},
      {"procedure", "p", "exec_params", "parameters of dbo.p could not be read"},
      {"table", "Orders", "table_props", "table properties of dbo.Orders could not be read"},
      {"table", "Locked", "table_props", "table properties of dbo.Locked could not be read"},
      // No responder: the server's error 50000 fails the definition query.
      {"view", "v", "drop_create", "definition not found for dbo.v"},
  };
  // The answer is compared whole, so an error that came along with some SQL text would fail here
  // too.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.obj) + " " + c.action);
    EXPECT_EQ(Script(c.kind, c.obj, c.action), envelope(c.error));
  }
}

// Scripts of views and procedures are made from the stored definition, changed as little as
// possible: "create" returns it as it is, "alter" rewrites one keyword, and "drop_create" puts a
// DROP before it. In each case "\r\nGO\r\n" is added after the text.
TEST_F(ScriptTest, ModuleScripts) {
  const std::string proc = "CREATE PROCEDURE dbo.p AS\r\nSELECT 1";
  Definition("dbo", "p", proc);
  // The comment holds CREATED and the definition of "r" below holds RECREATE. A plain search for
  // the letters CREATE would rewrite the comment and leave the statement as it was.
  Definition("dbo", "c", "-- CREATED BY ann\r\nCREATE VIEW dbo.c AS SELECT 1 AS x");
  Definition("dbo", "l", "create procedure dbo.l as select 1");
  Definition("dbo", "r", "-- RECREATE after the move\r\nCREATE VIEW dbo.r AS SELECT 1 AS x");
  Definition("dbo", "n", "/* CREATE /* nested */ */\r\n-- create\r\nCREATE PROCEDURE dbo.n AS "
                         "SELECT 'CREATE'");
  // This statement already alters an existing object, so "alter" returns it unchanged; rewriting
  // its first word would give "ALTER OR ALTER", which is no T-SQL.
  const std::string kCreateOrAlter = "CREATE OR ALTER PROCEDURE dbo.oa AS SELECT 1";
  Definition("dbo", "oa", kCreateOrAlter);
  Definition("dbo", "odd", "-- CREATE PROCEDURE dbo.odd\r\nSELECT 1");
  // The server answers with a NULL definition here, while "gone" below stands for an object that
  // is not found. The difference shows in drop_create: an error for the first, a DROP alone for
  // the second.
  Definition("dbo", "enc", std::nullopt);
  NoDefinition("dbo", "gone");
  // The expected ALTER texts have two blanks after the keyword: "ALTER " with its blank is six
  // characters, as long as "CREATE", and the blank that followed CREATE stays. The rest of the
  // definition keeps its positions.
  struct {
    const char* kind;
    const char* obj;
    const char* action;
    std::string answer;
  } cases[] = {
      {"procedure", "p", "create", Answer("create - dbo.p", proc + "\r\nGO\r\n")},
      {"procedure", "p", "alter",
       Answer("alter - dbo.p", "ALTER  PROCEDURE dbo.p AS\r\nSELECT 1\r\nGO\r\n")},
      {"procedure", "p", "drop_create",
       Answer("drop_create - dbo.p", "DROP PROCEDURE [dbo].[p];\r\nGO\r\n" + proc + "\r\nGO\r\n")},
      // The kind only picks the DROP keyword; the definition is found by name.
      {"view", "p", "drop_create",
       Answer("drop_create - dbo.p", "DROP VIEW [dbo].[p];\r\nGO\r\n" + proc + "\r\nGO\r\n")},
      // The statement's keyword is rewritten, whatever its case; comments before it stay.
      {"view", "c", "alter",
       Answer("alter - dbo.c", "-- CREATED BY ann\r\nALTER  VIEW dbo.c AS SELECT 1 AS x\r\nGO\r\n")},
      {"procedure", "l", "alter",
       Answer("alter - dbo.l", "ALTER  procedure dbo.l as select 1\r\nGO\r\n")},
      {"view", "r", "alter",
       Answer("alter - dbo.r",
              "-- RECREATE after the move\r\nALTER  VIEW dbo.r AS SELECT 1 AS x\r\nGO\r\n")},
      {"procedure", "n", "alter",
       Answer("alter - dbo.n",
              "/* CREATE /* nested */ */\r\n-- create\r\nALTER  PROCEDURE dbo.n AS SELECT "
              "'CREATE'\r\nGO\r\n")},
      {"procedure", "oa", "alter", Answer("alter - dbo.oa", kCreateOrAlter + "\r\nGO\r\n")},
      {"procedure", "oa", "create", Answer("create - dbo.oa", kCreateOrAlter + "\r\nGO\r\n")},
      // A definition that is no CREATE statement has no ALTER script.
      {"procedure", "odd", "alter",
       envelope("definition of dbo.odd does not begin with CREATE: no ALTER script can be made")},
      // An encrypted module exists: no script may pretend it does not.
      {"procedure", "enc", "create", envelope("definition not found for dbo.enc")},
      {"procedure", "enc", "alter", envelope("definition not found for dbo.enc")},
      {"procedure", "enc", "drop_create", envelope("definition not found for dbo.enc")},
      {"procedure", "gone", "create", envelope("definition not found for dbo.gone")},
      {"procedure", "gone", "drop_create",
       Answer("drop_create - dbo.gone", "DROP PROCEDURE [dbo].[gone];\r\nGO\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.obj) + " " + c.action);
    EXPECT_EQ(Script(c.kind, c.obj, c.action), c.answer);
  }
  // The first session ran the "create" of p, and the definition query was its only statement.
  EXPECT_EQ(Sent(0), std::vector<std::string>{Stmt(kDefinitionQuery, "dbo", "p")});
}

// Definitions have no small limit of their own: one of 200,000 bytes must come back byte for byte,
// and one that reaches the session's text size must be refused and not returned short.
TEST_F(ScriptTest, LongDefinitionsAreReadWhole) {
  // Each line ends up with its own number, the length of the text so far, so a piece lost,
  // repeated or swapped while reading would show. The accented letters take two bytes each in
  // UTF-8 and would show a character split between two pieces.
  std::string big = "CREATE PROCEDURE dbo.big AS\r\n";
  while (big.size() < 200000) big += "-- ünïcödé line " + std::to_string(big.size()) + "\r\n";
  Definition("dbo", "big", big);
  // The definition already ends with a line break and still gets the full "\r\nGO\r\n", which
  // leaves an empty line before GO. The text is not trimmed.
  EXPECT_EQ(Script("procedure", "big", "create"), Answer("create - dbo.big", big + "\r\nGO\r\n"));
  EXPECT_EQ(SqlOf(Script("procedure", "big", "drop_create")),
            "DROP PROCEDURE [dbo].[big];\r\nGO\r\n" + big + "\r\nGO\r\n");
  // A definition as long as the session's text size may have been cut by the server.
  const std::string huge = "CREATE VIEW dbo.huge AS SELECT 1 AS x\r\n" + std::string(2200000, '-');
  // The limit counts the server's bytes, two for each of these characters. The 2,200,000 dashes
  // take 4,400,000 bytes there, above 4,194,304, although the same text is only about 2.2 million
  // bytes in UTF-8.
  Definition("dbo", "huge", huge);
  for (const char* action : {"create", "drop_create"}) {
    EXPECT_EQ(Script("view", "huge", action),
              envelope("definition of dbo.huge is longer than the session's text size "
                       "(4194304 bytes)"));
  }
}

// The call template is one line: the name, two blanks, then the parameters parted by commas. With
// no parameters the blanks go as well, and the name is followed directly by the line break.
TEST_F(ScriptTest, ExecuteTemplates) {
  const std::vector<zts::Column> cols = {{"pname", "nvarchar(128)", true},
                                         {"tname", "nvarchar(128)", false},
                                         {"is_out", "int", true},
                                         {"has_def", "int", true},
                                         {"dflt", "nvarchar(100)", true}};
  Respond(Stmt(kParametersQuery, "dbo", "none"), {result(cols, {})});
  Respond(Stmt(kParametersQuery, "dbo", "p"),
          {result(cols, {{"@a", "int", "0", "0", std::nullopt}, {"@b", "int", "1", "0", std::nullopt}})});
  // Both parameters have a default, and @y even has a value for it. The template does not print
  // that value: "abc" is absent from the expected text, which ends in a blank after the last
  // parameter.
  Respond(Stmt(kParametersQuery, "dbo", "d"),
          {result(cols, {{"@x", "date", "0", "1", std::nullopt}, {"@y", "varchar", "0", "1", "abc"}})});
  struct {
    const char* obj;
    std::string sql;
  } cases[] = {
      {"none", "EXECUTE [dbo].[none]\r\nGO\r\n"},
      // The catalogue's names carry their "@" already.
      {"p", "EXECUTE [dbo].[p]  @a = -- <int>, @b = -- <int, OUTPUT>\r\nGO\r\n"},
      {"d", "EXECUTE [dbo].[d]  @x = -- <date>, @y = -- <varchar> \r\nGO\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Script("procedure", c.obj, "exec_params"),
              Answer(std::string("exec_params - dbo.") + c.obj, c.sql));
  }
}

// Three queries run in a fixed order: whether a user table of that name exists, its pages, its
// rows. The answer carries the result in "props", with "sql" null, and the counts are strings, not
// JSON numbers.
TEST_F(ScriptTest, TableProperties) {
  const zts::Column name = {"name", "nvarchar(128)", false};
  Respond(Stmt(kUserTableQuery, "dbo", "Orders"), {result({name}, {{"Orders"}})});
  Respond(Stmt(kPagesQuery, "dbo", "Orders"), {result({{"used_pages", "varchar(32)"}}, {{"72"}})});
  Respond(Stmt(kRowsQuery, "dbo", "Orders"), {result({{"rows", "varchar(32)"}}, {{"8"}})});
  Respond(Stmt(kUserTableQuery, "dbo", "Empty"), {result({name}, {{"Empty"}})});
  // A NULL from the page or row query is a valid answer and becomes an empty string. A refused
  // query is an error instead, as FailingCatalogueWalksFailTheAction shows.
  Respond(Stmt(kPagesQuery, "dbo", "Empty"), {result({{"used_pages", "varchar(32)"}}, {{std::nullopt}})});
  Respond(Stmt(kRowsQuery, "dbo", "Empty"), {result({{"rows", "varchar(32)"}}, {{std::nullopt}})});
  // The query succeeds with no rows, which is what makes this "not found" and not "could not be
  // read".
  Respond(Stmt(kUserTableQuery, "dbo", "vCustomerOrders"), {result({name}, {})});
  EXPECT_EQ(Script("table", "Orders", "table_props"),
            "{\"ok\":true,\"title\":\"Table Properties\",\"sql\":null,\"params\":[],\"props\":{"
            "\"schema\":\"dbo\",\"name\":\"Orders\",\"rows\":\"8\",\"used_pages\":\"72\","
            "\"database\":\"Sales\"},\"error\":null}");
  // Comparing the whole list fixes the order as well as the number of statements.
  EXPECT_EQ(Sent(), (std::vector<std::string>{Stmt(kUserTableQuery, "dbo", "Orders"),
                                             Stmt(kPagesQuery, "dbo", "Orders"),
                                             Stmt(kRowsQuery, "dbo", "Orders")}));
  // The empty schema is resolved before the answer is written, so "props" names dbo.
  EXPECT_EQ(Script("table", "Empty", "table_props", ""),
            "{\"ok\":true,\"title\":\"Table Properties\",\"sql\":null,\"params\":[],\"props\":{"
            "\"schema\":\"dbo\",\"name\":\"Empty\",\"rows\":\"\",\"used_pages\":\"\","
            "\"database\":\"Sales\"},\"error\":null}");
  EXPECT_EQ(Script("view", "vCustomerOrders", "table_props"),
            envelope("table not found: dbo.vCustomerOrders"));
}

// Counting starts at 1 so that a column's name is also its position: c512 is the last column a
// template keeps and c513 the first it leaves out.
std::vector<Col> Numbered(int n) {
  std::vector<Col> cols;
  for (int i = 1; i <= n; ++i) cols.push_back({"c" + std::to_string(i), "int", false, true});
  return cols;
}

// The INSERT and UPDATE templates stop after 512 columns without an error, because they are filled
// in by hand. A CREATE that stopped there would describe another table, so it must hold all 600.
TEST_F(ScriptTest, TemplatesStopAt512ColumnsCreateHoldsThemAll) {
  Columns("dbo", "Wide", Numbered(600));
  Key("dbo", "Wide", {"c1"});
  // The table is registered twice, through the column and key queries for the templates and
  // through the definition batch for "create". Both must be given the same columns for the
  // comparison to mean anything.
  Table("dbo", "Wide", PlainTable("Wide", Numbered(600), {"c1"}));
  const std::string create = SqlOf(Script("table", "Wide", "create"));
  std::string want = "CREATE TABLE [Sales].[dbo].[Wide] (\r\n";
  for (int i = 1; i <= 600; ++i) {
    // Only the last of the 600 columns lacks its comma; the constraint line after the loop brings
    // one of its own.
    want += "    [c" + std::to_string(i) + "] int NULL" + (i < 600 ? "," : "") + "\r\n";
  }
  EXPECT_EQ(create, want + "    , CONSTRAINT [PK_Wide] PRIMARY KEY CLUSTERED ([c1] ASC)\r\n);\r\nGO\r\n");
  const std::string insert = SqlOf(Script("table", "Wide", "insert"));
  // The limit must also move the end of the list: c512 is written as the last column, without a
  // comma, although more columns exist.
  EXPECT_NE(insert.find("    [c512]\r\n)\r\nVALUES (\r\n"), std::string::npos);
  EXPECT_NE(insert.find("    , -- <c512, int, null>\r\n);\r\nGO\r\n"), std::string::npos);
  EXPECT_EQ(insert.find("c513"), std::string::npos);
  const std::string update = SqlOf(Script("table", "Wide", "update"));
  // Stopping at the limit must not lose the WHERE clause, which follows the last item that is
  // kept.
  EXPECT_NE(update.find("    , [c512] = -- <int, null>\r\nWHERE [c1] = -- <pk value>\r\nGO\r\n"),
            std::string::npos);
  EXPECT_EQ(update.find("c513"), std::string::npos);
}

// A name of 128 characters, each 3 bytes in UTF-8, ending in `tail`.
std::string LongName(const std::string& tail) {
  std::string s;
  // The tail is measured in bytes, so it must be ASCII for the result to have 128 characters. With
  // the tail "007" there are 125 characters of 3 bytes and 3 of one byte, 378 bytes in all.
  for (size_t i = 0; i + tail.size() < 128; ++i) s += "名";
  return s + tail;
}

// The two kinds of script meet a long text differently. CREATE grows beyond 262,144 bytes, an
// INSERT template is cut there at a character boundary, and an UPDATE gives up whole items so that
// its WHERE clause survives.
TEST_F(ScriptTest, LongScriptsCreateWholeTemplatesCutAtACharacter) {
  std::vector<Col> cols;
  for (int i = 0; i < 700; ++i) {
    char tail[8];
    // Three digits for 0 to 699 keep the names equally long, and the sizes below depend on that.
    snprintf(tail, sizeof tail, "%03d", i);
    cols.push_back({LongName(tail), "nvarchar(10)", false, true});
  }
  Columns("dbo", "Big", cols);
  Key("dbo", "Big", {});
  Table("dbo", "Big", PlainTable("Big", cols, {}));
  const std::string create = SqlOf(Script("table", "Big", "create"));
  // Each column line takes 405 bytes, so 700 of them come to about 283,500. The check makes sure
  // that the test really passes the size at which the templates are cut.
  EXPECT_GT(create.size(), 262144u);
  EXPECT_NE(create.find("    [" + cols[699].name + "] nvarchar(10) NULL\r\n);\r\nGO\r\n"),
            std::string::npos);
  // The template is cut at 262,143 bytes or just before: a whole character, valid UTF-8
  // (else no answer could be written), a prefix of the whole text.
  unparsed_ = "an INSERT template cut at its capacity";
  const std::string insert = SqlOf(Script("table", "Big", "insert"));
  unparsed_ = nullptr;
  EXPECT_LE(insert.size(), 262143u);
  // The characters here are at most 3 bytes long, so stepping back to a boundary gives up 2 bytes
  // at most: 262,143 less 2 is 262,141.
  EXPECT_GE(insert.size(), 262141u);
  std::string full = "INSERT INTO [dbo].[Big] (\r\n";
  // The expected text is built with the first 512 columns only, the template's other limit. The
  // names take about 198,000 bytes and the values about 210,000 more, so the cut falls inside the
  // VALUES list.
  for (size_t i = 0; i < 512; ++i) full += "    [" + cols[i].name + "]" + (i < 511 ? "," : "") + "\r\n";
  full += ")\r\nVALUES (\r\n";
  for (size_t i = 0; i < 512; ++i) {
    full += std::string("    ") + (i ? ", " : "") + "-- <" + cols[i].name + ", nvarchar(10), null>\r\n";
  }
  full += ");\r\nGO\r\n";
  EXPECT_GT(full.size(), 262144u);
  EXPECT_EQ(full.compare(0, insert.size(), insert), 0);
  // Too long an UPDATE loses whole items at its end, never its WHERE clause.
  const std::string type = LongName("");
  // A type name of 384 bytes makes each UPDATE item after the first 786 bytes long, so the text is
  // full long before the limit of 512 columns is reached.
  for (auto& c : cols) c.type = type;
  Columns("dbo", "Wider", cols);
  Key("dbo", "Wider", {cols[0].name});
  const std::string update = SqlOf(Script("table", "Wider", "update"));
  EXPECT_LE(update.size(), 262143u);
  // Since an item is shorter than 1,000 bytes, a larger gap would mean that more items were left
  // out than necessary.
  EXPECT_GT(update.size(), 262143u - 1000);
  // The expected ending starts inside the last item, after its column name, because the test does
  // not fix which column comes last. It still shows that this item is complete up to its ">" and
  // that the WHERE clause follows at once.
  const std::string tail = "] = -- <" + type + ", null>\r\nWHERE [" + cols[0].name +
                           "] = -- <pk value>\r\nGO\r\n";
  // This must stop the test and not just record a failure: with a shorter text the unsigned
  // subtraction in the next line would wrap around.
  ASSERT_GT(update.size(), tail.size());
  EXPECT_EQ(update.compare(update.size() - tail.size(), tail.size(), tail), 0);
  // About 332 items fit next to the WHERE clause, so column 400 cannot be in the text. This shows
  // that items were really left out.
  EXPECT_EQ(update.find(cols[400].name), std::string::npos);
}

// A key condition cut short would still parse and match more rows than intended, so the key must
// be written whole whatever its length.
TEST_F(ScriptTest, LongKeysAreNeverCut) {
  std::vector<Col> cols;
  std::vector<std::string> key;
  std::string list, where;  // the key in the constraint (with its order) and in the WHERE
  for (int i = 0; i < 32; ++i) {
    // 120 letters, one "]" and seven digits make 128 characters. Starting the numbers at 1000000
    // keeps them at seven digits for all 32 names.
    std::string name(120, 'k');
    name += "]" + std::to_string(1000000 + i);  // 128 characters, one "]" in each
    cols.push_back({name, "int", false, false});
    key.push_back(name);
    std::string quoted = "[" + std::string(120, 'k') + "]]" + std::to_string(1000000 + i) + "]";
    list += (i ? ", " : "") + quoted + " ASC";
    where += (i ? "    AND " : "WHERE ") + quoted + " = -- <pk value>\r\n";
  }
  Columns("dbo", "K", cols);
  Key("dbo", "K", key);
  Table("dbo", "K", PlainTable("K", cols, key));
  // A quoted name takes 131 bytes, one more than its length and brackets because the "]" is
  // doubled. With " ASC" and the separators, the 32 names come to 4,382 bytes, which takes the
  // list past 4,096.
  EXPECT_GT(list.size(), 4096u);
  const std::string create = SqlOf(Script("table", "K", "create"));
  EXPECT_NE(create.find("    , CONSTRAINT [PK_K] PRIMARY KEY CLUSTERED (" + list + ")\r\n);\r\nGO\r\n"),
            std::string::npos);
  EXPECT_EQ(SqlOf(Script("table", "K", "delete")), "DELETE FROM [dbo].[K]\r\n" + where + "GO\r\n");
}

// Names go to three places with three rules: in a catalogue literal a quote is doubled, inside
// brackets a "]" is doubled, and in a "--" comment the name stands plain except for its line
// breaks. Mixing the rules up would let a name end the place it is written in.
TEST_F(ScriptTest, HostileNamesStayNames) {
  const std::string wide = LongName("");  // 128 characters, 384 bytes
  // 128 characters with a quote: doubled inside the catalogue's literals only.
  const std::string obj = LongName("O'Brien");
  const std::string literal = obj.substr(0, obj.size() - 7) + "O''Brien";
  // The responders are registered under the name with the doubled quote, since that is how it
  // appears in the statement sent. Script is called with the plain name further down.
  Columns("dbo", literal,
          {{"x]; DROP TABLE t; --", "int", false, false},
           {"]", "int", false, true},
           {"]]", "int", false, true},
           {"it's", "nvarchar(5)", false, true},
           {wide, "int", false, true},
           {"a\r\nDROP TABLE t --", "int", false, true},
           {"odd", "int NULL); DROP TABLE t; --", false, true},
           {"spaced", "my type", false, true}});
  Key("dbo", literal, {"x]; DROP TABLE t; --", "]]"});
  // The short name given here serves only the constraint's name, PK_O'Brien in the expected text.
  // The table's name comes from the call, which is why it appears in full length there.
  TableRows def = PlainTable("O'Brien", {{"x]; DROP TABLE t; --", "int", false, false},
                                   {"]", "int", false, true},
                                   {"]]", "int", false, true},
                                   {"it's", "nvarchar(5)", false, true},
                                   {wide, "int", false, true},
                                   {"a\r\nDROP TABLE t --", "int", false, true}},
                             {"x]; DROP TABLE t; --", "]]"});
  // Type names the catalogue holds are names too, whatever they say.
  def.columns.push_back({.name = "odd", .type = "int NULL); DROP TABLE t; --", .tschema = "dbo",
                         .udt = true});
  // The schema of a user-defined type is bracketed like the type itself, and the quote in it stays
  // single: [it's].[my type].
  def.columns.push_back({.name = "spaced", .type = "my type", .tschema = "it's", .udt = true});
  Table("dbo", literal, def);
  unparsed_ = "the parser knows no user-defined types";
  const std::string create = SqlOf(Script("table", obj, "create"));
  // A worked case of the doubling: the name "]" becomes "[]]]" and "]]" becomes "[]]]]]". The line
  // break in the sixth name is kept, because inside brackets it is part of the name.
  EXPECT_EQ(create, Lines({"CREATE TABLE [Sales].[dbo].[" + obj + "] (",
                           "    [x]]; DROP TABLE t; --] int NOT NULL,", "    []]] int NULL,",
                           "    []]]]] int NULL,", "    [it's] nvarchar(5) NULL,",
                           "    [" + wide + "] int NULL,", "    [a\r\nDROP TABLE t --] int NULL,",
                           "    [odd] [dbo].[int NULL); DROP TABLE t; --] NULL,",
                           "    [spaced] [it's].[my type] NULL",
                           "    , CONSTRAINT [PK_O'Brien] PRIMARY KEY CLUSTERED ([x]]; DROP "
                           "TABLE t; --] ASC, []]]]] ASC)",
                           ");", "GO"}));
  unparsed_ = nullptr;
  // Inside a comment a line break would end it: it is written as blanks.
  const std::string insert = SqlOf(Script("table", obj, "insert"));
  // The break is two characters, so two blanks stand between "a" and "DROP", and the words after
  // it remain part of the comment.
  EXPECT_NE(insert.find("    , -- <a  DROP TABLE t --, int, null>\r\n"), std::string::npos);
  // The "]" stays single here, unlike in the column list, since a comment has no brackets to
  // close.
  EXPECT_NE(insert.find("    -- <x]; DROP TABLE t; --, int>\r\n"), std::string::npos);
  // A schema with a quote is found by the catalogue query, written unchanged in brackets.
  Columns("o''s", "T", {{"a", "int", false, false}});
  // An empty key is registered although the "insert" below has no WHERE clause to build from it.
  Key("o''s", "T", {});
  EXPECT_EQ(SqlOf(Script("table", "T", "insert", "o's")),
            Lines({"INSERT INTO [o's].[T] (", "    [a]", ")", "VALUES (", "    -- <a, int>", ");",
                   "GO"}));
}

}  // namespace

namespace {

// The demo's answers: the scripts a console user meets on the Sales objects.
class DemoScriptTest : public ServerTest {
 protected:
  // The answers come from the demo's scenario file and not from responders written in the test, so
  // a change to that file can break the texts expected below.
  void SetUp() override { Serve(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO)); }
  std::string Sql(const char* kind, const char* schema, const char* obj, const char* action) {
    const std::string answer = take(zelk_core_script_object(
        Conn("", "sales_app", "S4les!app").c_str(), "Sales", kind, schema, obj, action));
    // While unparsed_ is null, the answer is also kept for the parser. A test that sets a reason
    // has to set it back to null, or the scripts after it are left out as well.
    if (!unparsed_) KeepForParser(action, answer);
    return SqlOf(answer);
  }
  // Why the scripts of a call are not given to the parser.
  const char* unparsed_ = nullptr;
};

// Scripts of a table follow one order: the CREATE with its key and unique constraints, then
// defaults, checks, indexes and foreign keys, each in a batch of its own. Whatever comes later
// refers to columns that the first batch has made.
TEST_F(DemoScriptTest, SalesObjects) {
  const std::string customers = "ALTER TABLE [Sales].[dbo].[Customers] ADD CONSTRAINT ";
  EXPECT_EQ(Sql("table", "dbo", "Customers", "create"),
            Lines({"CREATE TABLE [Sales].[dbo].[Customers] (",
                   "    [CustomerID] int NOT NULL IDENTITY(1,1),",
                   "    [Name] nvarchar(100) NOT NULL,", "    [Email] nvarchar(200) NULL,",
                   "    [City] nvarchar(50) NOT NULL,", "    [Country] nvarchar(50) NOT NULL,",
                   "    [CreatedAt] datetime2(0) NOT NULL,", "    [IsActive] bit NOT NULL,",
                   "    [CreditLimit] decimal(12,2) NULL",
                   "    , CONSTRAINT [PK_Customers] PRIMARY KEY CLUSTERED ([CustomerID] ASC)", ");",
                   "GO",
                   customers + "[DF_Customers_CreatedAt] DEFAULT (sysutcdatetime()) FOR [CreatedAt];",
                   "GO", customers + "[DF_Customers_IsActive] DEFAULT ((1)) FOR [IsActive];", "GO",
                   customers + "[CK_Customers_CreditLimit] CHECK ([CreditLimit]>=(0));", "GO",
                   "CREATE NONCLUSTERED INDEX [IX_Customers_Country_City] ON "
                   "[Sales].[dbo].[Customers] ([Country] ASC, [City] ASC);",
                   "GO"}));
  // The table that carries every part a table script writes.
  const std::string shipments = "ALTER TABLE [Sales].[dbo].[Shipments] ADD CONSTRAINT ";
  // Kept in a constant because "create" and "drop_create" must give the same text. The computed
  // column is written with its expression and no type, and a collation appears on just the one
  // column that has it here.
  const std::string create_shipments = Lines({
      "CREATE TABLE [Sales].[dbo].[Shipments] (",
      "    [ShipmentID] int NOT NULL IDENTITY(1000,5),",
      "    [OrderID] int NOT NULL,",
      "    [ProductID] int NOT NULL,",
      "    [SupplierID] int NOT NULL,",
      "    [Quantity] smallint NOT NULL,",
      "    [UnitCost] decimal(10,2) NOT NULL,",
      "    [TotalCost] AS ([Quantity]*[UnitCost]) PERSISTED,",
      "    [Carrier] nvarchar(40) COLLATE Latin1_General_CS_AS NOT NULL,",
      "    [TrackingNo] varchar(30) NULL,",
      "    [ShippedAt] datetime2(0) NOT NULL,",
      "    [DeliveredAt] datetime2(0) NULL",
      "    , CONSTRAINT [PK_Shipments] PRIMARY KEY CLUSTERED ([ShipmentID] ASC)",
      "    , CONSTRAINT [UQ_Shipments_TrackingNo] UNIQUE NONCLUSTERED ([TrackingNo] ASC)",
      ");",
      "GO",
      shipments + "[DF_Shipments_Carrier] DEFAULT (N'Post') FOR [Carrier];",
      "GO",
      shipments + "[DF_Shipments_ShippedAt] DEFAULT (sysutcdatetime()) FOR [ShippedAt];",
      "GO",
      shipments + "[CK_Shipments_Delivered] CHECK ([DeliveredAt] IS NULL OR "
                  "[DeliveredAt]>=[ShippedAt]);",
      "GO",
      shipments + "[CK_Shipments_Quantity] CHECK ([Quantity]>(0));",
      "GO",
      "CREATE NONCLUSTERED INDEX [IX_Shipments_Pending] ON [Sales].[dbo].[Shipments] ([ShippedAt] "
      "DESC) INCLUDE ([Carrier], [TrackingNo]) WHERE ([DeliveredAt] IS NULL);",
      "GO",
      shipments + "[FK_Shipments_Orders] FOREIGN KEY ([OrderID]) REFERENCES [dbo].[Orders] "
                  "([OrderID]);",
      "GO",
      shipments + "[FK_Shipments_ProductSuppliers] FOREIGN KEY ([ProductID], [SupplierID]) "
                  "REFERENCES [dbo].[ProductSuppliers] ([ProductID], [SupplierID]) ON DELETE "
                  "CASCADE;",
      "GO",
  });
  EXPECT_EQ(Sql("table", "dbo", "Shipments", "create"), create_shipments);
  EXPECT_EQ(Sql("table", "dbo", "Shipments", "drop_create"),
            "DROP TABLE [dbo].[Shipments];\r\nGO\r\n" + create_shipments);
  // ShipmentID is an identity column and TotalCost is computed, so neither is in the list. The
  // template says datetime2 where the CREATE says datetime2(0): its types are hints for the
  // reader, not a definition.
  EXPECT_EQ(Sql("table", "dbo", "Shipments", "insert"),
            Lines({"INSERT INTO [dbo].[Shipments] (", "    [OrderID],", "    [ProductID],",
                   "    [SupplierID],", "    [Quantity],", "    [UnitCost],", "    [Carrier],",
                   "    [TrackingNo],", "    [ShippedAt],", "    [DeliveredAt]", ")", "VALUES (",
                   "    -- <OrderID, int>", "    , -- <ProductID, int>", "    , -- <SupplierID, int>",
                   "    , -- <Quantity, smallint>", "    , -- <UnitCost, decimal(10,2)>",
                   "    , -- <Carrier, nvarchar(40)>", "    , -- <TrackingNo, varchar(30), null>",
                   "    , -- <ShippedAt, datetime2>", "    , -- <DeliveredAt, datetime2, null>", ");",
                   "GO"}));
  EXPECT_EQ(Sql("table", "dbo", "ProductSuppliers", "create"),
            Lines({"CREATE TABLE [Sales].[dbo].[ProductSuppliers] (", "    [ProductID] int NOT NULL,",
                   "    [SupplierID] int NOT NULL,", "    [LeadTimeDays] tinyint NOT NULL,",
                   "    [IsPreferred] bit NOT NULL",
                   "    , CONSTRAINT [PK_ProductSuppliers] PRIMARY KEY CLUSTERED ([ProductID] ASC, "
                   "[SupplierID] ASC)",
                   ");", "GO"}));
  // A dot inside the name stays inside its brackets.
  EXPECT_EQ(Sql("table", "dbo", "Q1.2024", "create"),
            Lines({"CREATE TABLE [Sales].[dbo].[Q1.2024] (", "    [Region] nvarchar(40) NOT NULL,",
                   "    [Revenue] money NOT NULL,", "    [OrderCount] int NOT NULL",
                   "    , CONSTRAINT [PK_Q1_2024] PRIMARY KEY CLUSTERED ([Region] ASC)", ");",
                   "GO"}));
  // A "]" inside the name is doubled in every statement that names it.
  EXPECT_EQ(Sql("table", "dbo", "Prices[EUR]", "create"),
            Lines({"CREATE TABLE [Sales].[dbo].[Prices[EUR]]] (", "    [ProductID] int NOT NULL,",
                   "    [ListPrice] decimal(10,2) NOT NULL,", "    [ValidFrom] date NOT NULL",
                   "    , CONSTRAINT [PK_Prices_EUR] PRIMARY KEY CLUSTERED ([ProductID] ASC)", ");",
                   "GO",
                   "ALTER TABLE [Sales].[dbo].[Prices[EUR]]] ADD CONSTRAINT [CK_Prices_EUR_ListPrice] "
                   "CHECK ([ListPrice]>=(0));",
                   "GO"}));
  // A table without key: the last column line is followed directly by the closing parenthesis.
  EXPECT_EQ(Sql("table", "dbo", "AuditLog", "create"),
            Lines({"CREATE TABLE [Sales].[dbo].[AuditLog] (",
                   "    [LoggedAt] datetimeoffset(3) NOT NULL,", "    [Actor] sysname NOT NULL,",
                   "    [Action] varchar(10) NOT NULL,", "    [Detail] nvarchar(400) NULL", ");",
                   "GO"}));
  EXPECT_EQ(Sql("table", "dbo", "OrderLines", "insert"),
            Lines({"INSERT INTO [dbo].[OrderLines] (", "    [OrderID],", "    [ProductID],",
                   "    [Quantity],", "    [UnitPrice],", "    [Discount]", ")", "VALUES (",
                   "    -- <OrderID, int>", "    , -- <ProductID, int>",
                   "    , -- <Quantity, smallint>", "    , -- <UnitPrice, decimal(10,2)>",
                   "    , -- <Discount, real>", ");", "GO"}));
  EXPECT_EQ(Sql("table", "dbo", "ProductSuppliers", "delete"),
            Lines({"DELETE FROM [dbo].[ProductSuppliers]", "WHERE [ProductID] = -- <pk value>",
                   "    AND [SupplierID] = -- <pk value>", "GO"}));
  // AuditLog has no key, so the script carries a placeholder that does not parse. Running it
  // unedited fails instead of emptying the table.
  EXPECT_EQ(Sql("table", "dbo", "AuditLog", "delete"),
            Lines({"DELETE FROM [dbo].[AuditLog]", "WHERE <search condition>", "GO"}));
  EXPECT_EQ(Sql("procedure", "dbo", "usp_GetCustomerOrders", "exec_params"),
            "EXECUTE [dbo].[usp_GetCustomerOrders]  @CustomerID = -- <int>, @FromDate = -- <date>, "
            "@OrderCount = -- <int, OUTPUT>\r\nGO\r\n");
  // Only the beginning is compared: the keyword is rewritten, and the lower-case schema and the
  // line breaks of the definition are kept.
  EXPECT_THAT(Sql("procedure", "sales", "usp_ShipOrder", "alter"),
              StartsWith("ALTER  PROCEDURE sales.usp_ShipOrder\r\n    @OrderID int,\r\n"));
  EXPECT_THAT(Sql("view", "dbo", "vCustomerOrders", "drop_create"),
              StartsWith("DROP VIEW [dbo].[vCustomerOrders];\r\nGO\r\nCREATE VIEW "
                         "dbo.vCustomerOrders\r\nAS\r\n"));
  EXPECT_THAT(Sql("trigger", "dbo", "trg_Orders_Audit", "create"),
              AllOf(StartsWith("CREATE TRIGGER dbo.trg_Orders_Audit ON dbo.Orders\r\n"),
                    EndsWith("\r\nEND\r\nGO\r\n")));
  // A scalar function's return value is listed as a parameter without a name: a template that
  // fails as it stands, and no T-SQL a parser reads.
  unparsed_ = "the return value listed as a parameter without a name";
  // Three blanks stand before the "=": two after the procedure's name and one after the parameter
  // name, which is empty.
  EXPECT_EQ(Sql("function", "dbo", "fn_OrderTotal", "exec_params"),
            "EXECUTE [dbo].[fn_OrderTotal]   = -- <money, OUTPUT>, @OrderID = -- <int>\r\nGO\r\n");
  unparsed_ = nullptr;
  // Objects the catalogue does not hold are absent.
  EXPECT_EQ(Sql("table", "dbo", "Missing", "drop_create"), "DROP TABLE [dbo].[Missing];\r\nGO\r\n");
  EXPECT_EQ(Sql("view", "dbo", "vMissing", "drop_create"), "DROP VIEW [dbo].[vMissing];\r\nGO\r\n");
  EXPECT_EQ(take(zelk_core_script_object(Conn("", "sales_app", "S4les!app").c_str(), "Sales",
                                         "table", "dbo", "Orders", "table_props")),
            "{\"ok\":true,\"title\":\"Table Properties\",\"sql\":null,\"params\":[],\"props\":{"
            "\"schema\":\"dbo\",\"name\":\"Orders\",\"rows\":\"8\",\"used_pages\":\"24\","
            "\"database\":\"Sales\"},\"error\":null}");
  // A view is no target for this template even though the demo holds it: the answer is the same
  // "table not found" that a missing table gets.
  EXPECT_EQ(take(zelk_core_script_object(Conn("", "sales_app", "S4les!app").c_str(), "Sales",
                                         "view", "dbo", "vCustomerOrders", "insert")),
            envelope("table not found: dbo.vCustomerOrders"));
}

}  // namespace
