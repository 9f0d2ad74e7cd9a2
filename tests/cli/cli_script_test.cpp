// Scripts as the SQL Server command-line tools run them: :r, :setvar, -v, $(NAME), :on error,
// -b, -e, :quit and GO n, read whole before anything connects, and messages that point into the
// user's own files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "script.h"
#include "zelk_server_test.h"

using namespace cli_test;
using zelk::ScriptBatch;
using zelk::ScriptError;
using zelk::ScriptReader;

namespace {

// A scratch folder of this process, with files written into it.
struct Folder {
  // The process id keeps test processes that run at the same time out of each other's files.
  // Within one process every Folder has this same path, so two must not be alive together: the
  // first one destroyed would delete the other's files.
  std::string path = ::testing::TempDir() + "zelk_script_" + std::to_string(getpid());
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() { std::filesystem::remove_all(path); }
  // Folders in the name are made as needed, so "lib/inner.sql" works at once. The stream is a
  // temporary that closes at the end of its statement, so the file is complete before its path is
  // returned.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

std::vector<ScriptBatch> Read(const std::string& text, std::map<std::string, std::string> vars = {},
                              bool exit_on_error = false, const std::string& name = "") {
  ScriptReader r(std::move(vars), exit_on_error);
  r.read({name, text});
  return r.finish();
}

// Folds the repeat count into the text so that one comparison covers both: SELECT 1 under GO 3
// becomes "SELECT 1 x3", and a count of 1 adds nothing.
std::vector<std::string> Texts(const std::vector<ScriptBatch>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches) out.push_back(b.sql + (b.repeat > 1 ? " x" + std::to_string(b.repeat) : ""));
  return out;
}

TEST(CliScript, DirectivesBatchesAndVariables) {
  setenv("ZELK_SCRIPT_TEST_ENV", "from-env", 1);
  // The expected results fix an order of precedence: a value in vars beats :setvar, which beats
  // the environment, and names match whatever their letter case. GO and :r inside comments and
  // strings are plain text, as is a $( that no valid name and closing bracket follow, and an empty
  // batch is dropped. :quit also discards the batch not yet ended by GO, so SELECT 2 is missing
  // from its case.
  struct Case {
    const char* text;
    std::map<std::string, std::string> vars;
    std::vector<std::string> batches;
  } cases[] = {
      {"SELECT 1\nGO\nSELECT 2\n", {}, {"SELECT 1", "SELECT 2"}},
      {"SELECT 1\ngo 3\n\nGO\n", {}, {"SELECT 1 x3"}},
      {":setvar T Orders\nSELECT * FROM $(T)\n", {}, {"SELECT * FROM Orders"}},
      {":SETVAR t \"two words\"\nPRINT '$(T)'", {}, {"PRINT 'two words'"}},
      {":setvar T Orders\nSELECT * FROM $(T)", {{"t", "Customers"}}, {"SELECT * FROM Customers"}},
      {"PRINT '$(ZELK_SCRIPT_TEST_ENV)'", {}, {"PRINT 'from-env'"}},
      {":setvar ZELK_SCRIPT_TEST_ENV mine\nPRINT '$(zelk_script_test_env)'", {}, {"PRINT 'mine'"}},
      {"SELECT '$(' AS x, '$( a)' AS y", {}, {"SELECT '$(' AS x, '$( a)' AS y"}},
      {"/* GO\n:r nothing.sql\n*/\nSELECT 1", {}, {"/* GO\n:r nothing.sql\n*/\nSELECT 1"}},
      {"SELECT 'a\nGO\nb'", {}, {"SELECT 'a\nGO\nb'"}},
      {"SELECT 1 -- GO\nGO -- done\nSELECT 2", {}, {"SELECT 1 -- GO", "SELECT 2"}},
      {"SELECT 1\nGO\nSELECT 2\n:quit\nSELECT 3\nGO", {}, {"SELECT 1"}},
      {"SELECT 1\nGO\n:EXIT\n$(UNDEFINED_AFTER_EXIT)", {}, {"SELECT 1"}},
      {":setvar A 1\n:setvar A\nSELECT 1", {}, {"SELECT 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Texts(Read(c.text, c.vars)), c.batches);
  }
  // The setting applies to the batches after the directive, so the first one, already ended by its
  // GO, stays false.
  const auto onerror = Read("SELECT 1\nGO\n:on error exit\nSELECT 2\nGO\n:On Error Ignore\nSELECT 3");
  ASSERT_EQ(onerror.size(), 3u);
  EXPECT_FALSE(onerror[0].exit_on_error);
  EXPECT_TRUE(onerror[1].exit_on_error);
  EXPECT_FALSE(onerror[2].exit_on_error);
  EXPECT_TRUE(Read("SELECT 1", {}, true)[0].exit_on_error) << "-b";
  unsetenv("ZELK_SCRIPT_TEST_ENV");
}

TEST(CliScript, MistakesNameTheFileAndLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"SELECT 1\nSELECT $(Nope)", "s.sql:2: 'Nope' scripting variable not defined"},
      {":setvar 9-x\n:setvar\n", "s.sql:2: :setvar needs a NAME (letters, digits, _ and -)"},
      {":setvar a.b 1", "s.sql:1: :setvar needs a NAME (letters, digits, _ and -)"},
      {":on error stop", "s.sql:1: expected :on error exit or :on error ignore"},
      {"GO 0", "s.sql:1: GO takes a count of 1 to 1000000, got '0'"},
      {"SELECT 1\nGO x", "s.sql:2: GO takes a count of 1 to 1000000, got 'x'"},
      {":connect db2", "s.sql:1: :connect is not a command zelk knows (:r, :setvar, :on error, :quit, :exit)"},
      {"!!ls", nullptr},
      {":quit now", "s.sql:1: :quit takes nothing after it"},
      {":r", "s.sql:1: :r needs a FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.error) {
      EXPECT_NO_THROW(Read(c.text, {}, false, "s.sql"));
      continue;
    }
    try {
      Read(c.text, {}, false, "s.sql");
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A missing = and an empty name are both refused; quotes around a value are taken off.
  EXPECT_THROW(zelk::parse_variable_option("novalue"), zelk::UsageError);
  EXPECT_THROW(zelk::parse_variable_option("=x"), zelk::UsageError);
  EXPECT_EQ(zelk::parse_variable_option("Env=\"a b\"").second, "a b");
}

TEST(CliScript, IncludedFilesNestRelativelyAndNeverInACircle) {
  Folder f;
  // X is set in top.sql and used two files down, so nested files share one set of variables.
  // outer.sql names inner.sql without its folder, since a :r path starts from the folder of the
  // file that holds it.
  f.Write("lib/inner.sql", "PRINT 'inner'\nSELECT $(X)\n");
  f.Write("lib/outer.sql", "PRINT 'outer'\n:r inner.sql\nGO\n");
  const std::string top = f.Write("top.sql", ":setvar X 42\nPRINT 'top'\n:r lib/outer.sql\nSELECT 9\n");
  ScriptReader reader({}, false);
  std::ifstream in(top);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  reader.read({top, text});
  const auto batches = reader.finish();
  // The GO inside outer.sql ends the batch that top.sql began, so SELECT 9 starts a second one.
  // Directives leave no line behind in the batch text.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].sql, "PRINT 'top'\nPRINT 'outer'\nPRINT 'inner'\nSELECT 42");
  EXPECT_EQ(batches[1].sql, "SELECT 9");
  // Lines of the named file are its numbers; lines taken in name their file.
  EXPECT_EQ(batches[0].lines.describe(1), "2");
  EXPECT_EQ(batches[0].lines.describe(3), "1 (" + f.path + "/lib/inner.sql)");
  EXPECT_EQ(batches[0].lines.describe(4), "2 (" + f.path + "/lib/inner.sql)");
  EXPECT_EQ(batches[1].lines.describe(1), "4");

  f.Write("a.sql", "PRINT 'a'\n:r b.sql\n");
  f.Write("b.sql", "PRINT 'b'\n:r a.sql\n");
  f.Write("self.sql", ":r self.sql\n");
  std::string deep = f.Write("d16.sql", "PRINT 'bottom'\n");
  // d0.sql to d15.sql make 16 nested files, the most allowed, so the refusal comes at d15.sql,
  // when it asks for d16.sql as the seventeenth.
  for (int i = 15; i >= 0; --i) f.Write("d" + std::to_string(i) + ".sql", ":r d" + std::to_string(i + 1) + ".sql\n");
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {":r a.sql", "b.sql:2: :r a.sql would include a file that includes it"},
      {":r self.sql", "self.sql:1: :r self.sql would include a file that includes it"},
      {":r missing.sql", "line 1: :r missing.sql: No such file or directory"},
      {":r d0.sql", "d15.sql:1: :r d16.sql: files nest deeper than 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptReader one({}, false);
    // Text without a name has no folder of its own, so its :r paths start from the working
    // directory. That directory belongs to the whole process and has to be put back before the
    // Folder is removed.
    const std::string cwd = std::filesystem::current_path().string();
    std::filesystem::current_path(f.path);
    try {
      one.read({"", c.text});
      ADD_FAILURE() << "no error";
    } catch (const ScriptError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.error), std::string::npos) << what;
    }
    std::filesystem::current_path(cwd);
  }
}

class ZelkScript : public ZelkServerTest {
 protected:
  void SetUp() override {
    zts::Scenario sc;
    zts::ResultSet one;
    one.columns = {{"one", "int", false}};
    one.rows = {{"1"}};
    sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
    sc.responders.push_back({"PRINT '.*'", true, {zts::Item::Print("printed")}});
    sc.responders.push_back({"(?s).*SELECT bad.*", true,
                             {zts::Item::Error(208, 16, 1, "Invalid object name 'bad'.", 2)}});
    Serve(std::move(sc));
  }
  // The user's statements the server received, in order (the session's own left out).
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : server_->Journal())
      for (const auto& b : c.batches)
        if (b.rfind("SET ANSI_NULLS", 0) != 0 && b.rfind("SELECT @@TRANCOUNT", 0) != 0) out.push_back(b);
    return out;
  }
  Folder folder_;
};

TEST_F(ZelkScript, StopAtTheFirstFailureOrGoOn) {
  const std::string script = folder_.Write(
      "deploy.sql", "SELECT 1 AS one\nGO\nPRINT 'x'\nSELECT bad\nGO\nSELECT 1 AS one\n");
  const RunResult on = run_zelk(Conn({"query", "-i", script}), Env());
  EXPECT_EQ(on.status, 1);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"SELECT 1 AS one", "PRINT 'x'\nSELECT bad",
                                              "SELECT 1 AS one"}));
  EXPECT_NE(on.out.find("Msg 208, Level 16, State 1, Server ZELKTEST, Line 4\n"), std::string::npos)
      << on.out;

  for (const std::vector<std::string>& stop :
       {std::vector<std::string>{"query", "-b", "-i", script},
        std::vector<std::string>{"query", "-Q", ":on error exit\nSELECT 1 AS one\nGO\nPRINT 'x'\n"
                                                "SELECT bad\nGO\nSELECT 1 AS one\n"}}) {
    // Starts again with an empty journal; otherwise Sent() would still hold the batches of the run
    // before.
    SetUp();
    const RunResult r = run_zelk(Conn(stop), Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"SELECT 1 AS one", "PRINT 'x'\nSELECT bad"}))
        << "nothing after the failing batch";
  }
}

TEST_F(ZelkScript, VariablesEchoAndIncludedLinesInMessages) {
  folder_.Write("parts/check.sql", "PRINT '$(Env)'\nSELECT bad\n");
  const std::string script =
      folder_.Write("main.sql", ":setvar Env prod\n:r parts/check.sql\nGO\nSELECT 1 AS one\n");
  const RunResult r = run_zelk(Conn({"query", "-e", "-v", "Env=test", "-i", script}), Env());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PRINT 'test'\nSELECT bad", "SELECT 1 AS one"}));
  // rfind at position 0 tests that the output begins with this text: -e prints the batch,
  // variables filled in, ahead of its messages. Env is "test" because -v beats the file's :setvar.
  EXPECT_EQ(r.out.rfind("PRINT 'test'\nSELECT bad\nMsg 208, Level 16, State 1, Server ZELKTEST, "
                        "Line 2 (" + folder_.path + "/parts/check.sql)\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("SELECT 1 AS one\none\n---\n  1\n"), std::string::npos) << r.out;

  const RunResult env = run_zelk(Conn({"query", "-Q", "PRINT '$(DEPLOY_TAG)'"}),
                                 Env({"DEPLOY_TAG=v7"}));
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(Sent().back(), "PRINT 'v7'");

  // The journal has an entry per connection, so an unchanged size shows that the mistake in the
  // second batch was found before connecting, and that the valid first batch did not run either.
  const size_t before = server_->Journal().size();
  const RunResult undefined =
      run_zelk(Conn({"query", "-Q", "SELECT 1 AS one\nGO\nPRINT '$(Missing)'"}), Env());
  EXPECT_EQ(undefined.status, 1);
  EXPECT_EQ(undefined.err, "zelk query: line 3: 'Missing' scripting variable not defined\n");
  EXPECT_EQ(server_->Journal().size(), before) << "a script with a mistake runs nothing";

  const RunResult bad_v = run_zelk(Conn({"query", "-v", "x", "-Q", "SELECT 1 AS one"}), Env());
  EXPECT_EQ(bad_v.status, 2);
  EXPECT_EQ(bad_v.err,
            "zelk query: -v: expected NAME=VALUE (a name of letters, digits, _ and -), got 'x'\n");
}

// Typed at the prompt, the lines of each batch pass through the same directives.
TEST_F(ZelkScript, TypedBatchesTakeVariablesToo) {
  std::vector<std::string> env = Env({"ZELK_HISTORY=" + folder_.path + "/history"}).env;
  TerminalRun run(Conn({"query", "-v", "Who=cli"}), env);
  ASSERT_TRUE(run.WaitFor("1> ")) << run.output();
  run.Type(":setvar Where prompt\nPRINT '$(Who) at the $(Where)'\nGO\n");
  // "printed" is the server's answer and does not occur in the typed lines, so the terminal's echo
  // cannot satisfy the wait.
  ASSERT_TRUE(run.WaitFor("printed")) << run.output();
  run.Type("PRINT '$(Nowhere)'\nGO\n");
  ASSERT_TRUE(run.WaitFor("'Nowhere' scripting variable not defined")) << run.output();
  // The undefined variable costs its own batch and not the session: :quit still ends with status
  // 0, and Sent() shows that the batch did not reach the server.
  run.Type(":quit\n");
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_EQ(Sent(), (std::vector<std::string>{"PRINT 'cli at the prompt'"}));
}

}  // namespace
