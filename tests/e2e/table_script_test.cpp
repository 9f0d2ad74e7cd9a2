// A table's whole definition end to end: every column property, key constraint, default,
// check, index and foreign key the catalogue holds comes back in the script, byte for byte,
// with every name bracketed, and a definition past the script's capacity fails the action.
#include "script_fixture.h"

using namespace e2e;
using namespace script_e2e;

namespace {

class TableScriptTest : public ScriptTest {};

// dbo.Shipments: a column of each kind the script must write as declared.
TableRows Shipments() {
  // Fields not named below keep the defaults of the fixture's row type. Flags gives no max_len,
  // yet the script must say binary(4), so that length rests on the default.
  TableRows t;
  // The script must keep this column order. Lengths are in bytes, so an nvarchar of 80 is written
  // as nvarchar(40) and one of 400 as nvarchar(200), while -1 becomes max. A collation is written
  // only where it differs from the database's: Carrier gets a COLLATE clause, Note does not.
  t.columns = {
      {.name = "ShipmentID", .type = "bigint", .max_len = 8, .prec = 19, .nullable = false,
       .identity = true, .seed = "1000", .incr = "5"},
      {.name = "OrderID", .type = "int", .nullable = false},
      {.name = "LineNo", .type = "smallint", .max_len = 2, .prec = 5, .nullable = false},
      {.name = "ShippedAt", .type = "datetime2", .max_len = 6, .prec = 19, .scale = 0,
       .nullable = false},
      {.name = "PackedAt", .type = "time", .max_len = 4, .prec = 12, .scale = 3},
      {.name = "ArrivesAt", .type = "datetimeoffset", .max_len = 10, .prec = 32, .scale = 5},
      // Declared float(24): the catalogue holds real.
      {.name = "WeightKg", .type = "real", .prec = 24},
      {.name = "Distance", .type = "float", .max_len = 8, .prec = 53},
      {.name = "Price", .type = "decimal", .max_len = 9, .prec = 18, .scale = 4, .nullable = false},
      {.name = "Carrier", .type = "nvarchar", .max_len = 80, .prec = 0,
       .coll = "Latin1_General_CS_AS", .nullable = false},
      {.name = "Note", .type = "varchar", .max_len = -1, .prec = 0, .coll = kDbCollation},
      {.name = "TrackingGuid", .type = "uniqueidentifier", .max_len = 16, .prec = 0,
       .nullable = false, .guid = true},
      {.name = "GiftMessage", .type = "nvarchar", .max_len = 400, .prec = 0, .coll = kDbCollation,
       .sparse = true},
      {.name = "Total", .type = "numeric", .max_len = 13, .prec = 24, .scale = 5,
       .nullable = false, .computed = "([Price]*(1.2))", .persisted = true},
      {.name = "Label", .type = "nvarchar", .max_len = 164, .prec = 0, .coll = kDbCollation,
       .computed = "(concat([Carrier],N'-',[ShipmentID]))"},
      {.name = "Phone", .type = "PhoneNumber", .max_len = 20, .prec = 0, .coll = kDbCollation,
       .tschema = "dbo", .udt = true},
      {.name = "Flags", .type = "binary", .prec = 0, .nullable = false},
  };
  // One row per index column, and rows that share an id and name form one index. After the name
  // come the type (1 clustered, 2 nonclustered), then unique, primary key and unique constraint
  // flags, the filter, the column, and whether it is descending or only included. Indexes 1 and 2
  // back constraints and go inside CREATE TABLE; 3 and 4 become statements of their own.
  t.indexes = {
      IndexRow(1, "PK_Shipments", 1, true, true, false, std::nullopt, "ShipmentID"),
      IndexRow(2, "UQ_Shipments_Order_Line", 2, true, false, true, std::nullopt, "OrderID"),
      IndexRow(2, "UQ_Shipments_Order_Line", 2, true, false, true, std::nullopt, "LineNo", true),
      IndexRow(3, "IX_Shipments_Open", 2, false, false, false, "([ArrivesAt] IS NULL)",
               "ShippedAt", true),
      IndexRow(3, "IX_Shipments_Open", 2, false, false, false, "([ArrivesAt] IS NULL)", "Carrier",
               false, true),
      IndexRow(3, "IX_Shipments_Open", 2, false, false, false, "([ArrivesAt] IS NULL)", "Note",
               false, true),
      IndexRow(4, "UX_Shipments_Tracking", 2, true, false, false, std::nullopt, "TrackingGuid"),
  };
  t.defaults = {{"DF_Shipments_ShippedAt", "ShippedAt", "(sysutcdatetime())"},
                {"DF_Shipments_Carrier", "Carrier", "(N'Post')"},
                {"DF_Shipments_TrackingGuid", "TrackingGuid", "(newsequentialid())"}};
  // The expressions carry their own outer parentheses, and the script puts them after CHECK
  // without adding a second pair.
  t.checks = {{"CK_Shipments_Price", "([Price]>=(0))"},
              {"CK_Shipments_Weight", "([WeightKg]>(0) AND [WeightKg]<(1000))"}};
  // After the referenced table come the delete action and then the update action. "3" and "1" give
  // ON DELETE SET DEFAULT ON UPDATE CASCADE; "1" and "0" give ON DELETE CASCADE and no update
  // clause. Rows with the same name are joined into one key, its column pairs in row order.
  t.foreign_keys = {{"FK_Shipments_Carriers", "dbo", "Carriers", "3", "1", "Carrier", "Name"},
                    {"FK_Shipments_OrderLines", "sales", "OrderLineKeys", "1", "0", "OrderID", "OrderID"},
                    {"FK_Shipments_OrderLines", "sales", "OrderLineKeys", "1", "0", "LineNo", "LineNo"}};
  return t;
}

// It has to stay above kCreateShipments, whose initializer reads it: namespace-scope objects of
// one source file are initialized in the order they are defined.
const std::string kAlter = "ALTER TABLE [Sales].[dbo].[Shipments] ADD CONSTRAINT ";

// The order is part of what is checked: the table with its key constraints, then defaults, checks,
// other indexes and foreign keys, each closed by GO. Some entries are two adjacent literals that
// the compiler joins into one line, so a comma lost between entries would silently merge two
// lines.
const std::string kCreateShipments = Lines({
    "CREATE TABLE [Sales].[dbo].[Shipments] (",
    "    [ShipmentID] bigint NOT NULL IDENTITY(1000,5),",
    "    [OrderID] int NOT NULL,",
    "    [LineNo] smallint NOT NULL,",
    "    [ShippedAt] datetime2(0) NOT NULL,",
    "    [PackedAt] time(3) NULL,",
    "    [ArrivesAt] datetimeoffset(5) NULL,",
    "    [WeightKg] real NULL,",
    "    [Distance] float NULL,",
    "    [Price] decimal(18,4) NOT NULL,",
    "    [Carrier] nvarchar(40) COLLATE Latin1_General_CS_AS NOT NULL,",
    "    [Note] varchar(max) NULL,",
    "    [TrackingGuid] uniqueidentifier NOT NULL ROWGUIDCOL,",
    "    [GiftMessage] nvarchar(200) SPARSE NULL,",
    "    [Total] AS ([Price]*(1.2)) PERSISTED NOT NULL,",
    "    [Label] AS (concat([Carrier],N'-',[ShipmentID])),",
    "    [Phone] [dbo].[PhoneNumber] NULL,",
    "    [Flags] binary(4) NOT NULL",
    "    , CONSTRAINT [PK_Shipments] PRIMARY KEY CLUSTERED ([ShipmentID] ASC)",
    "    , CONSTRAINT [UQ_Shipments_Order_Line] UNIQUE NONCLUSTERED ([OrderID] ASC, [LineNo] DESC)",
    ");",
    "GO",
    kAlter + "[DF_Shipments_ShippedAt] DEFAULT (sysutcdatetime()) FOR [ShippedAt];",
    "GO",
    kAlter + "[DF_Shipments_Carrier] DEFAULT (N'Post') FOR [Carrier];",
    "GO",
    kAlter + "[DF_Shipments_TrackingGuid] DEFAULT (newsequentialid()) FOR [TrackingGuid];",
    "GO",
    kAlter + "[CK_Shipments_Price] CHECK ([Price]>=(0));",
    "GO",
    kAlter + "[CK_Shipments_Weight] CHECK ([WeightKg]>(0) AND [WeightKg]<(1000));",
    "GO",
    "CREATE NONCLUSTERED INDEX [IX_Shipments_Open] ON [Sales].[dbo].[Shipments] ([ShippedAt] "
    "DESC) INCLUDE ([Carrier], [Note]) WHERE ([ArrivesAt] IS NULL);",
    "GO",
    "CREATE UNIQUE NONCLUSTERED INDEX [UX_Shipments_Tracking] ON [Sales].[dbo].[Shipments] "
    "([TrackingGuid] ASC);",
    "GO",
    kAlter + "[FK_Shipments_Carriers] FOREIGN KEY ([Carrier]) REFERENCES [dbo].[Carriers] "
             "([Name]) ON DELETE SET DEFAULT ON UPDATE CASCADE;",
    "GO",
    kAlter + "[FK_Shipments_OrderLines] FOREIGN KEY ([OrderID], [LineNo]) REFERENCES "
             "[sales].[OrderLineKeys] ([OrderID], [LineNo]) ON DELETE CASCADE;",
    "GO",
});

TEST_F(TableScriptTest, EveryPartOfTheDefinition) {
  Table("dbo", "Shipments", Shipments());
  EXPECT_EQ(Script("table", "Shipments", "create"),
            Answer("create - dbo.Shipments", kCreateShipments));
  // One statement has been sent by this point: the whole definition is read by a single batch, not
  // by a query for each kind of object.
  EXPECT_EQ(Sent(), std::vector<std::string>{Stmt(kTableDefBatch, "dbo", "Shipments")});
  // For a table, alter gives the same text as create; only the title in the answer differs.
  EXPECT_EQ(Script("table", "Shipments", "alter"),
            Answer("alter - dbo.Shipments", kCreateShipments));
  // The DROP names the table in two parts, whereas the statements after it use three parts with
  // the database in front.
  EXPECT_EQ(Script("table", "Shipments", "drop_create"),
            Answer("drop_create - dbo.Shipments",
                   "DROP TABLE [dbo].[Shipments];\r\nGO\r\n" + kCreateShipments));
}

TEST_F(TableScriptTest, TheStatementsBeforeTheFirstResultSetArePassedOver) {
  // DECLARE answers with a DONE of its own on some servers; a row count changes nothing.
  const TableRows t = PlainTable("T", {{"a", "int", false, false}}, {"a"});
  // The answer is put together by hand so that a row count can come before the first result set.
  // The sets keep the batch's order: columns, indexes, defaults, checks, foreign keys. The last
  // three are empty and must add nothing to the script.
  Respond(Stmt(kTableDefBatch, "dbo", "T"),
          {zts::Item::RowCount(1), result(kDefColumnCols, {t.columns[0].Row()}),
           result(kDefIndexCols, t.indexes), result(kDefDefaultCols, {}),
           result(kDefCheckCols, {}), result(kDefForeignKeyCols, {})});
  // The only column line ends without a comma, because the constraint line below it brings its own
  // at the front.
  EXPECT_EQ(SqlOf(Script("table", "T", "create")),
            Lines({"CREATE TABLE [Sales].[dbo].[T] (", "    [a] int NOT NULL",
                   "    , CONSTRAINT [PK_T] PRIMARY KEY CLUSTERED ([a] ASC)", ");", "GO"}));
}

// Inside brackets only the closing bracket is doubled: "PK ]x" becomes [PK ]]x] and "IX]]" becomes
// [IX]]]]]. Quotes, dashes and line breaks stay as they are, so a GO line within a name is still
// part of that name. Expressions are copied unchanged, as they already hold quoted names.
TEST_F(TableScriptTest, HostileNamesInEveryConstraintAndIndex) {
  TableRows t;
  t.columns = {{.name = "a]b", .type = "int", .nullable = false},
               {.name = "it's --", .type = "nvarchar", .max_len = 20, .prec = 0,
                .coll = "Latin1_General_CS_AS"},
               {.name = "c\r\nGO\r\n", .type = "int"}};
  // These rows also turn round the usual layout: the primary key is nonclustered and descending,
  // and the unique constraint is the clustered index.
  t.indexes = {IndexRow(1, "PK ]x", 2, true, true, false, std::nullopt, "a]b", true),
               IndexRow(2, "UQ'--\r\nDROP TABLE t", 1, true, false, true, std::nullopt, "it's --"),
               IndexRow(3, "IX]]", 2, false, false, false, "([it's --]<>N'x]y')", "c\r\nGO\r\n"),
               IndexRow(3, "IX]]", 2, false, false, false, "([it's --]<>N'x]y')", "a]b", false,
                        true)};
  t.defaults = {{"DF ]", "c\r\nGO\r\n", "((0))"}};
  t.checks = {{"CK]; DROP TABLE t; --", "([a]]b]>(0))"}};
  t.foreign_keys = {{"FK]", "s]", "r'];--", "0", "0", "a]b", "k]1"},
                    {"FK]", "s]", "r'];--", "0", "0", "c\r\nGO\r\n", "k]2"}};
  // The quote is doubled here as in a T-SQL string literal, while the script is asked for with the
  // plain name. The result shows a single quote again, since brackets need no doubling of it.
  Table("dbo", "O''Brien", t);
  const std::string alter = "ALTER TABLE [Sales].[dbo].[O'Brien] ADD CONSTRAINT ";
  EXPECT_EQ(SqlOf(Script("table", "O'Brien", "create")),
            Lines({"CREATE TABLE [Sales].[dbo].[O'Brien] (",
                   "    [a]]b] int NOT NULL,",
                   "    [it's --] nvarchar(10) COLLATE Latin1_General_CS_AS NULL,",
                   "    [c\r\nGO\r\n] int NULL",
                   "    , CONSTRAINT [PK ]]x] PRIMARY KEY NONCLUSTERED ([a]]b] DESC)",
                   "    , CONSTRAINT [UQ'--\r\nDROP TABLE t] UNIQUE CLUSTERED ([it's --] ASC)",
                   ");", "GO",
                   alter + "[DF ]]] DEFAULT ((0)) FOR [c\r\nGO\r\n];", "GO",
                   alter + "[CK]]; DROP TABLE t; --] CHECK ([a]]b]>(0));", "GO",
                   "CREATE NONCLUSTERED INDEX [IX]]]]] ON [Sales].[dbo].[O'Brien] ([c\r\nGO\r\n] "
                   "ASC) INCLUDE ([a]]b]) WHERE ([it's --]<>N'x]y');",
                   "GO",
                   alter + "[FK]]] FOREIGN KEY ([a]]b], [c\r\nGO\r\n]) REFERENCES [s]]].[r']];--] "
                           "([k]]1], [k]]2]);",
                   "GO"}));
}

TEST_F(TableScriptTest, ADefinitionPastTheCapacityFailsWhole) {
  // Three checks of 1.5 million characters each: every one is read whole (within the
  // session's text size), the script they make would pass 4 MiB.
  std::string big = "(";
  while (big.size() < 1500000) big += "[a]<>(12345) AND ";
  // The tail completes the dangling AND and closes the first parenthesis. Each repeated piece has
  // 17 characters, so the loop stops at 1500013 and the finished expression has 1500021. Three of
  // them make 4500063, over the limit of 4194303; two make 3000042 and fit.
  big += "[a]>(0))";
  TableRows t = PlainTable("Huge", {{"a", "int", false, false}}, {});
  t.checks = {{"CK_1", big}, {"CK_2", big}, {"CK_3", big}};
  Table("dbo", "Huge", t);
  for (const char* action : {"create", "alter", "drop_create"}) {
    EXPECT_EQ(Script("table", "Huge", action),
              envelope("script of table dbo.Huge is longer than 4194303 bytes"))
        << action;
  }
  // Two fit: the script is whole.
  t.checks.pop_back();
  Table("dbo", "Big", t);
  const std::string sql = SqlOf(Script("table", "Big", "create"));
  EXPECT_GT(sql.size(), 3000000u);
  // The second check is the last one given, so finding it complete with its GO shows that the end
  // of the script was not cut off.
  EXPECT_NE(sql.find("[CK_2] CHECK " + big + ";\r\nGO\r\n"), std::string::npos);
  // A definition as long as the session's text size may have been cut by the server: no
  // script may carry it.
  t.checks = {{"CK_1", std::string(2100000, '(')}};
  Table("dbo", "Cut", t);
  // One check of 2100000 characters would fit the script's own limit, so this refusal comes from
  // reading the definition and has another message than the one above.
  EXPECT_EQ(Script("table", "Cut", "create"), envelope("table not found or has no columns: dbo.Cut"));
}

}  // namespace
