// Scripts whose text alone shows they cannot leave a transaction open (the per-call query then
// skips its @@TRANCOUNT read): plain SELECTs only, and anything doubtful keeps the read.
#include <gtest/gtest.h>

#include "query/query.h"

namespace {

bool reads_only(const char* text) {
  zk_batch_list_guard g;
  EXPECT_EQ(zk_split_go(text, &g.list), 0) << text;
  return zk_query_script_reads_only(&g.list);
}

TEST(ReadsOnly, PlainSelectsOnly) {
  const char* yes[] = {
      "SELECT 1",
      "select 1",
      "  \r\n\tSELECT name FROM sys.databases WHERE name = 'master'",
      "SELECT 1\nGO\nSELECT 2\nGO 3",
      "SELECT 'BEGIN TRAN; EXEC x' AS [set ]] into], \"update\" FROM t",
      "SELECT N'it''s', 0x0A, x.y FROM dbo.t AS x; SELECT CASE WHEN 1 = 1 THEN 2 END",
      "SELECT 1 AS überset",  // a name in another script holds no listed word
      "SELECT @@SPID, COUNT(*) FROM t WITH (NOLOCK) OPTION (RECOMPILE)",
  };
  for (const char* t : yes) EXPECT_TRUE(reads_only(t)) << t;
}

TEST(ReadsOnly, AnythingElseKeepsTheRead) {
  const char* no[] = {
      "",
      "GO\nGO",
      "PRINT 'x'",
      "sp_who",                             // a procedure run without EXEC
      "BEGIN TRAN",
      "SELECT 1 BEGIN TRAN",
      "SELECT 1; begin transaction",
      "SELECT 1\nGO\nBEGIN TRAN",
      "SELECT 1 EXEC sp_who",
      "SELECT 1; EXECUTE('BEGIN TRAN')",
      "SELECT 1 SET IMPLICIT_TRANSACTIONS ON SELECT 2",
      "SELECT 1 set ansi_defaults on",
      "SELECT * INTO #t FROM sys.objects",
      "SELECT 1 AS a INTO#t",               // INTO and a temporary table's name, unspaced
      "SELECT 1 INSERT t VALUES (1)",
      "SELECT 1; UPDATE t SET a = 1",
      "SELECT 1; DELETE t",
      "SELECT 1; MERGE t USING s ON 1 = 0 WHEN NOT MATCHED THEN INSERT VALUES (1);",
      "SELECT 1; SAVE TRAN s",
      "SELECT 1; COMMIT",
      "SELECT 1; ROLLBACK",
      "SELECT * FROM OPENQUERY(srv, 'SELECT 1')",
      "SELECT 1 -- BEGIN TRAN",               // comments are not read through
      "SELECT 1 /* */",
      "SELECT 'unclosed",
      "SELECT [unclosed",
      "SELECT \"unclosed",
      "(SELECT 1)",
      "WITH c AS (SELECT 1 AS a) SELECT a FROM c",
      "'x' SELECT 1",
      "SELECTX 1",
      "SELECT 1; DECLARE @x int",
      "SELECT 1 WRITETEXT t.c @p 'x'",
  };
  for (const char* t : no) EXPECT_FALSE(reads_only(t)) << t;
}

}  // namespace
