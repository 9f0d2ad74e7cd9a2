// zelk tree names the parent node as the user types it or as a node's meta gives it: the
// schema and name reach the library whole, and --format json shows each node's meta.
#include <gtest/gtest.h>

#include "run_zelk.h"
#include "test_server.h"

using namespace cli_test;

namespace {

constexpr char kPassword[] = "Pw#1-secret";

class ZelkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.logins.push_back({"sa", kPassword});
    sc.databases = {"master", "Sales"};
    zts::ResultSet cols;
    cols.columns = {{"label", "sysname", false}, {"sub", "nvarchar(60)", true}, {"keymark", "varchar(2)", false},
                    {"database_name", "nvarchar(128)", true}, {"schema_name", "sysname", false},
                    {"table_name", "sysname", false}, {"type_name", "nvarchar(140)", true}, {"is_nullable", "bit", true}};
    // This one row answers whichever table is asked for. In the JSON test the meta's type must be
    // type_name's "nvarchar(40)", not the longer text in sub, while "PK" becomes key true and the
    // "0" of is_nullable becomes nullable false.
    cols.rows = {{"Region", "nvarchar(40) NOT NULL", "PK", "Sales", "dbo", "Q1.2024", "nvarchar(40)", "0"}};
    // Any listing of columns, whatever table it names: the journal tells which one it was.
    sc.responders.push_back({"SELECT c\\.name AS label, .* ORDER BY c\\.column_id", true, {zts::Item::Result(cols)}});
    server_ = std::make_unique<zts::Server>(sc);
    // Start(0) leaves the choice of port to the server; Args() needs the number it returns.
    port_ = server_->Start(0);
  }
  std::vector<std::string> Args(std::vector<std::string> args) const {
    for (const std::string& a : {std::string("-S"), "127.0.0.1," + std::to_string(port_), std::string("-U"),
                                 std::string("sa"), std::string("-d"), std::string("Sales")}) {
      args.push_back(a);
    }
    return args;
  }
  static RunOptions WithPassword() {
    RunOptions o;
    o.env = {std::string("ZELK_PASSWORD=") + kPassword};
    return o;
  }
  // Gives the last batch of the latest connection, or an empty string when nothing was received.
  // zelk is run anew for each case, so after a run this is the last statement that run sent.
  std::string LastBatch() const {
    auto j = server_->Journal();
    return j.empty() || j.back().batches.empty() ? "" : j.back().batches.back();
  }

  std::unique_ptr<zts::Server> server_;
  uint16_t port_ = 0;
};

TEST_F(ZelkTree, ParentAsTypedOrAsMetaGivesIt) {
  // A typed OBJECT is parsed: a dot outside brackets splits schema from name, a missing schema
  // means dbo, and ]] inside brackets stands for one ]. So [Prices[EUR]]] reads as Prices[EUR],
  // its last ] closing the name. Values of --schema and --name are taken literally, so the dot in
  // "dbo.Q1" stays part of the schema. Either way a single quote is doubled in the statement, as
  // in N'O''Brien'.
  struct Case {
    std::vector<std::string> parent;
    const char* where;  // the names the catalogue statement asked for
  } cases[] = {
      {{"dbo.[Q1.2024]"}, "WHERE s.name = N'dbo' AND tb.name = N'Q1.2024' "},
      {{"[Q1.2024]"}, "WHERE s.name = N'dbo' AND tb.name = N'Q1.2024' "},
      {{"Customers"}, "WHERE s.name = N'dbo' AND tb.name = N'Customers' "},
      {{"sales.Orders"}, "WHERE s.name = N'sales' AND tb.name = N'Orders' "},
      {{"dbo.[Prices[EUR]]]"}, "WHERE s.name = N'dbo' AND tb.name = N'Prices[EUR]' "},
      {{"--schema", "dbo", "--name", "Q1.2024"}, "WHERE s.name = N'dbo' AND tb.name = N'Q1.2024' "},
      {{"--name", "Prices[EUR]"}, "WHERE s.name = N'dbo' AND tb.name = N'Prices[EUR]' "},
      {{"--schema", "dbo.Q1", "--name", "2024"}, "WHERE s.name = N'dbo.Q1' AND tb.name = N'2024' "},
      {{"--schema", "O'Brien", "--name", "Ümlaut's 表"}, "WHERE s.name = N'O''Brien' AND tb.name = N'Ümlaut''s 表' "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.back());
    std::vector<std::string> args = {"tree", "columns"};
    args.insert(args.end(), c.parent.begin(), c.parent.end());
    const RunResult r = run_zelk(Args(args), WithPassword());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(LastBatch().find(c.where), std::string::npos) << LastBatch();
  }
}

TEST_F(ZelkTree, JsonShowsEveryNodesMeta) {
  const RunResult r = run_zelk(Args({"tree", "columns", "--name", "Q1.2024", "--format", "json"}), WithPassword());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(R"J("has_children":false,"meta":{"database":"Sales","schema":"dbo","table":"Q1.2024","name":"Region","column":"Region","type":"nvarchar(40)","nullable":false,"key":true})J"),
            std::string::npos)
      << r.out;
}

TEST_F(ZelkTree, ParentGivenTwiceOrHalfIsRefused) {
  // Mixing the two forms is refused even when they agree, as with dbo.T and --name T. --schema
  // alone is not enough, while --name alone is accepted in the test above and falls back to dbo.
  struct Case {
    std::vector<std::string> parent;
    const char* err;
  } cases[] = {
      {{"dbo.T", "--name", "T"}, "zelk tree: give the parent either as OBJECT or with --schema/--name\n"},
      {{"dbo.T", "--schema", "dbo"}, "zelk tree: give the parent either as OBJECT or with --schema/--name\n"},
      {{"--schema", "dbo"}, "zelk tree: --schema: give the parent's --name too\n"},
      {{"--name", ""}, "zelk tree: --name: the name is empty\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    std::vector<std::string> args = {"tree", "columns"};
    args.insert(args.end(), c.parent.begin(), c.parent.end());
    const RunResult r = run_zelk(Args(args), WithPassword());
    // Status 2 stands for a refused command line, and the message is compared whole.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
  }
  // Checked once after the loop, as the journal would keep a connection made by any of the cases.
  EXPECT_TRUE(server_->Journal().empty()) << "a refused command line must not connect";
}

}  // namespace
