// zelk on one session: several -i files in order, and the interactive mode driven through a
// pseudo-terminal (prompt numbering, GO and GO n, Ctrl-C at the prompt and during a batch,
// leaving with a transaction open), against the in-process test server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_zelk.h"
#include "test_server.h"

using namespace cli_test;

namespace {

constexpr char kPassword[] = "Pw#2-secret";

class ZelkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    sc.logins.push_back({"sa", kPassword});
    zts::ResultSet one;
    one.columns = {{"one", "int", false}};
    one.rows = {{"1"}};
    sc.responders.push_back({"SELECT 1\n AS one", false, {zts::Item::Result(one)}});
    sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
    sc.responders.push_back({"HANG", false, {zts::Item::Hang()}});
    server_ = std::make_unique<zts::Server>(sc);
    port_ = server_->Start(0);
    history_ = ::testing::TempDir() + "zelk_history_" + std::to_string(getpid());
    std::remove(history_.c_str());
  }

  std::vector<std::string> Conn(std::vector<std::string> args) const {
    args.insert(args.end(), {"-S", "127.0.0.1," + std::to_string(port_), "-U", "sa"});
    return args;
  }
  std::vector<std::string> Env() const {
    return {std::string("ZELK_PASSWORD=") + kPassword, "ZELK_HISTORY=" + history_,
            "TERM=dumb"};
  }
  std::string TempFile(const std::string& name, const std::string& bytes) {
    const std::string path =
        ::testing::TempDir() + "zelk_window_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::vector<std::string> Batches(size_t i = 0) const {
    auto j = server_->Journal();
    return i < j.size() ? j[i].batches : std::vector<std::string>{};
  }
  // Waits (bounded) until connection 0 has received `text` `times` times.
  bool WaitForBatch(const std::string& text, size_t times = 1) const {
    for (int k = 0; k < 1000; ++k) {
      size_t n = 0;
      for (const auto& b : Batches()) n += b == text;
      if (n >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static size_t Count(const std::vector<std::string>& v, const std::string& s) {
    return size_t(std::count(v.begin(), v.end(), s));
  }

  std::unique_ptr<zts::Server> server_;
  uint16_t port_ = 0;
  std::string history_;
};

// Each file sees what the one before it left: a #temp table, and the open transaction that the
// last file did not end (rolled back, and the run fails).
TEST_F(ZelkWindow, InputFilesRunInOrderOnOneSession) {
  RunOptions o;
  o.env = Env();
  const RunResult r = run_zelk(
      Conn({"query", "--format", "json", "-i",
            TempFile("a.sql", "CREATE TABLE #w (id int NOT NULL)"), "-i",
            TempFile("b.sql", "INSERT INTO #w VALUES (5)"), "-i", TempFile("c.sql", "SELECT * FROM #w")}),
      o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"rows\":[[5]]"), std::string::npos) << r.out;
  ASSERT_EQ(server_->Journal().size(), 1u);
  const auto b = Batches();
  EXPECT_EQ(Count(b, "CREATE TABLE #w (id int NOT NULL)") + Count(b, "INSERT INTO #w VALUES (5)") +
                Count(b, "SELECT * FROM #w"),
            3u);

  const RunResult open = run_zelk(Conn({"query", "--format", "json", "-i",
                                        TempFile("begin.sql", "BEGIN TRAN"), "-i",
                                        TempFile("one.sql", "SELECT 1 AS one")}),
                                  o);
  EXPECT_EQ(open.status, 1) << open.out << open.err;
  EXPECT_NE(open.err.find("zelk query: the script left 1 open transaction(s); they were rolled "
                          "back when its session closed\n"),
            std::string::npos)
      << open.err;
  ASSERT_TRUE(server_->WaitForClosed(2, std::chrono::milliseconds(3000)));
  EXPECT_EQ(Batches(1).back(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(server_->Journal()[1].open_transactions_at_close, 0);
}

TEST_F(ZelkWindow, InteractivePromptGoAndCtrlC) {
  TerminalRun run(Conn({}), Env());
  ASSERT_TRUE(run.WaitFor("1> ")) << run.output();
  EXPECT_NE(run.output().find("connected to 127.0.0.1"), std::string::npos) << run.output();

  // Lines number the prompt; GO runs them and the prompt starts again at 1.
  size_t from = run.seen();
  run.Type("SELECT 1\n");
  ASSERT_TRUE(run.WaitAfter(from, "2> ")) << run.output();
  run.Type(" AS one\n");
  ASSERT_TRUE(run.WaitAfter(from, "3> ")) << run.output();
  from = run.seen();
  run.Type("GO\n");
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  EXPECT_EQ(Count(Batches(), "SELECT 1\n AS one"), 1u) << ::testing::PrintToString(Batches()) << run.output();

  // GO n runs the batch n times on the session.
  from = run.seen();
  run.Type("SELECT 1 AS one\ngo 3\n");
  ASSERT_TRUE(WaitForBatch("SELECT 1 AS one", 3));
  ASSERT_TRUE(run.WaitAfter(from, "one")) << run.output();

  // Ctrl-C at the prompt clears the lines typed: the next GO has nothing to run.
  from = run.seen();
  run.Type("SELECT bad\n");
  ASSERT_TRUE(run.WaitAfter(from, "2> ")) << run.output();
  from = run.seen();
  run.Type("\x03");
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  run.Type("GO\n");

  // Ctrl-C during a batch cancels it, not zelk; the session goes on.
  from = run.seen();
  run.Type("HANG\nGO\n");
  ASSERT_TRUE(WaitForBatch("HANG"));
  run.Type("\x03");
  ASSERT_TRUE(run.WaitAfter(from, "Query cancelled.")) << run.output();
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  EXPECT_EQ(server_->Journal()[0].attentions, 1);
  from = run.seen();
  run.Type("SELECT 1 AS one\nGO\n");
  ASSERT_TRUE(WaitForBatch("SELECT 1 AS one", 4));
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();

  // Leaving with a transaction open asks first; "n" stays, "y" rolls back and leaves.
  from = run.seen();
  run.Type("BEGIN TRAN\nGO\n");
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  run.Type(":quit\n");
  ASSERT_TRUE(run.WaitAfter(from, "1 transaction(s) are open; leaving rolls them back. Leave? [y/N] "))
      << run.output();
  from = run.seen();
  run.Type("n\n");
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  run.Type("exit\n");
  ASSERT_TRUE(run.WaitAfter(from, "Leave? [y/N] ")) << run.output();
  run.Type("y\n");
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_NE(run.output().find("1 open transaction(s) rolled back"), std::string::npos)
      << run.output();
  ASSERT_TRUE(server_->WaitForClosed(1, std::chrono::milliseconds(3000)));
  EXPECT_EQ(Batches().back(), "ROLLBACK TRANSACTION");
  EXPECT_EQ(server_->Journal().size(), 1u);  // every batch on the one session

  // The history holds the lines, only the user may read it.
  struct stat st;
  ASSERT_EQ(stat(history_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  std::ifstream in(history_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nHANG\n"), std::string::npos) << text.str();
}

// Ctrl-D on an empty line leaves; a script piped in runs whole, without a prompt.
TEST_F(ZelkWindow, CtrlDLeavesAndPipedInputKeepsItsWay) {
  TerminalRun run(Conn({"query"}), Env());
  ASSERT_TRUE(run.WaitFor("1> ")) << run.output();
  // Each key waits for the prompt: a Ctrl-C typed ahead makes the terminal drop what was typed
  // before it.
  size_t from = run.seen();
  run.Type("CREATE LOGIN x WITH PASSWORD = 'hunter2'\n");
  ASSERT_TRUE(run.WaitAfter(from, "2> ")) << run.output();
  from = run.seen();
  run.Type("\x03");
  ASSERT_TRUE(run.WaitAfter(from, "1> ")) << run.output();
  // A Ctrl-D that meets the terminal between two reads (its ordinary mode, a moment long)
  // becomes an empty byte instead of the end of input: typed again, it ends the input.
  from = run.seen();
  for (int i = 0; i < 5 && !run.WaitAfter(from, "\n", 1000); ++i) run.Type("\x04");
  EXPECT_EQ(run.Wait(), 0) << run.output();
  std::ifstream in(history_);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().find("hunter2"), std::string::npos) << "a password line was kept";

  RunOptions o;
  o.env = Env();
  o.input = "SELECT 1 AS one";
  const RunResult piped = run_zelk(Conn({"--format", "json"}), o);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.find("1> "), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("\"rows\":[[1]]"), std::string::npos) << piped.out;
}

}  // namespace
