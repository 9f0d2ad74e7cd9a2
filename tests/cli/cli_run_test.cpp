// zelk run as a user runs it: the argument table, help, exit statuses, the password from the
// environment and from a prompt (never in the process's arguments), input files, output forms
// and Ctrl-C, against the in-process test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "run_zelk.h"
#include "test_server.h"

using namespace cli_test;

namespace {

// Used as the server's accepted login, as the value handed to zelk, and as the text searched for
// in command lines and terminal output, so it must not occur there by chance.
constexpr char kPassword[] = "Pw#1-secret";

// Every test gets its own fixture object and so its own server and journal, which lets tests count
// sessions from zero.
class ZelkRun : public ::testing::Test {
 protected:
  // Scripts what the server answers to each statement the tests send. A statement added to a test
  // needs a responder here if the test depends on its answer.
  void SetUp() override {
    zts::Scenario sc;
    sc.logins.push_back({"sa", kPassword});
    zts::ResultSet people;
    people.columns = {{"id", "int", false}, {"name", "nvarchar(20)", true}, {"city", "nvarchar(20)", true}};
    people.rows = {{"1", "Ann", std::nullopt},
                   {"22", "\xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xAA\xE9\x83\x8E", "Lule\xC3\xA5"},
                   {"3", std::nullopt, "Llanfairpwllgwyngyll"}};
    sc.responders.push_back({"SELECT * FROM people", false, {zts::Item::Result(people)}});
    zts::ResultSet one;
    one.columns = {{"one", "int", false}};
    one.rows = {{"1"}};
    sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
    // The result is a stand-alone row that no test compares; the input file test looks only at the
    // statement text that reached the server.
    sc.responders.push_back({"SELECT N'caf\xC3\xA9 \xE6\xB0\xB4' AS t", false, {zts::Item::Result(one)}});
    sc.responders.push_back(
        {"SELECT bad", false, {zts::Item::Error(208, 16, 1, "Invalid object name 'bad'.", 3)}});
    // The delay keeps zelk running for 1.5 seconds, long enough for a test to read its command
    // line from outside, and then lets it finish normally.
    sc.responders.push_back({"SLOW", false, {zts::Item::Delay(std::chrono::milliseconds(1500)),
                                             zts::Item::Result(one)}});
    // HANG gives no result but still reacts to a cancel, while DEAF ignores the cancel too. The
    // two Ctrl-C tests depend on that difference.
    sc.responders.push_back({"HANG", false, {zts::Item::Hang()}});
    sc.responders.push_back({"DEAF", false, {zts::Item::Deaf()}});
    server_ = std::make_unique<zts::Server>(sc);
    // The port is known only once the server has started, so Conn must not be called before this.
    port_ = server_->Start(0);
  }

  std::vector<std::string> Conn(std::vector<std::string> args) const {
    for (const char* a : {"-S"}) args.push_back(a);
    args.push_back("127.0.0.1," + std::to_string(port_));
    args.push_back("-U");
    args.push_back("sa");
    return args;
  }
  // Supplies the password through the environment; the optional input is what zelk reads from
  // standard input when neither -Q nor -i is given.
  static RunOptions WithPassword(std::string input = "") {
    RunOptions o;
    o.env = {std::string("ZELK_PASSWORD=") + kPassword};
    o.input = std::move(input);
    return o;
  }
  // The last statement connection `i` sent (after the session's own start).
  // The last statement of connection i before the library's own check of open transactions.
  std::string LastBatch(size_t i) const {
    auto j = server_->Journal();
    if (i >= j.size()) return "";
    for (auto it = j[i].batches.rbegin(); it != j[i].batches.rend(); ++it) {
      if (*it != "SELECT @@TRANCOUNT") return *it;
    }
    return "";
  }
  // Polls every 10 ms for about 4 seconds, then gives up with false. It counts from 1, so n must
  // not be 0.
  bool WaitForLogins(size_t n) const {
    for (int k = 0; k < 400; ++k) {
      auto j = server_->Journal();
      // A journal entry alone isn't enough: a first batch shows that the login is complete, so the
      // recorded login can be checked.
      if (j.size() >= n && !j[n - 1].batches.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Until the last session's journal holds the statement: a Ctrl-C typed before it was sent
  // would stop the call between statements, with nothing to interrupt.
  bool WaitForBatch(const std::string& text) const {
    // About 10 seconds in all. Each pass takes the journal anew, because the server goes on
    // recording while the test waits.
    for (int k = 0; k < 1000; ++k) {
      auto j = server_->Journal();
      if (!j.empty()) {
        for (const std::string& b : j.back().batches) {
          if (b == text) return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The process id in the name keeps test processes that run side by side from overwriting each
  // other's files.
  std::string TempFile(const std::string& name, const std::string& bytes) {
    const std::string path =
        ::testing::TempDir() + "zelk_cli_" + std::to_string(getpid()) + "_" + name;
    // Binary mode writes the bytes unchanged, which the encoding tests need. The unnamed stream is
    // destroyed at the end of this statement, so the file is complete before zelk opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::unique_ptr<zts::Server> server_;
  uint16_t port_ = 0;
};

// Compares standard error as a whole, so an extra line or a changed word fails. Rows without Conn
// show the order of the checks: kill without arguments reports the missing SPID, not the missing
// -S, and an unknown option is reported before either connection option is asked for.
TEST_F(ZelkRun, EveryRefusalIsOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
    // Rows that leave this out get a password, so the fault they describe is the only one. The
    // single row that sets it to false tests the missing password itself.
    bool with_password = true;
  } cases[] = {
      {{"frob"}, "zelk: unknown command 'frob' (zelk --help lists them)\n"},
      {Conn({"kill", "abc"}), "zelk kill: SPID: 'abc' is not a number (1 to 32767)\n"},
      {Conn({"kill", "0"}), "zelk kill: SPID: 0 is out of range (1 to 32767)\n"},
      {Conn({"kill", "51x"}), "zelk kill: SPID: '51x' is not a number (1 to 32767)\n"},
      {Conn({"kill", "32768"}), "zelk kill: SPID: 32768 is out of range (1 to 32767)\n"},
      {{"kill"}, "zelk kill: missing SPID\n"},
      {Conn({"kill", "5", "6"}), "zelk kill: unexpected argument '6'\n"},
      {{"query", "-S", "db1,abc", "-U", "u", "-Q", "x"},
       "zelk query: -S: port: 'abc' is not a number (1 to 65535)\n"},
      {{"query", "-S", "db1,70000", "-U", "u", "-Q", "x"},
       "zelk query: -S: port: 70000 is out of range (1 to 65535)\n"},
      {{"query", "-S", "db1,1433x", "-U", "u", "-Q", "x"},
       "zelk query: -S: port: '1433x' is not a number (1 to 65535)\n"},
      {{"query", "-S", ",1433", "-U", "u", "-Q", "x"}, "zelk query: -S: the host name is empty\n"},
      {Conn({"query", "-t", "-1", "-Q", "x"}), "zelk query: -t: -1 is out of range (0 to 86400)\n"},
      {Conn({"query", "-t", "ten", "-Q", "x"}), "zelk query: -t: 'ten' is not a number (0 to 86400)\n"},
      {Conn({"query", "-l", "0", "-Q", "x"}), "zelk query: -l: 0 is out of range (1 to 600)\n"},
      {Conn({"query", "--max-rows", "5x", "-Q", "x"}),
       "zelk query: --max-rows: '5x' is not a number (1 to 100000)\n"},
      {Conn({"query", "--max-rows=-1", "-Q", "x"}),
       "zelk query: --max-rows: -1 is out of range (1 to 100000)\n"},
      {Conn({"grid-load", "t", "--max-rows", "5001"}),
       "zelk grid-load: --max-rows: 5001 is out of range (1 to 5000)\n"},
      {Conn({"query", "--max-width", "0", "-Q", "x"}),
       "zelk query: --max-width: 0 is out of range (1 to 100000)\n"},
      {{"query", "--bogus"}, "zelk query: unknown option '--bogus'\n"},
      {{"query", "-S"}, "zelk query: -S needs a value ([tcp:]HOST[\\INSTANCE][,PORT])\n"},
      {{"query", "--dry-run"}, "zelk query: unknown option '--dry-run'\n"},
      {{"query", "--pretty=yes"}, "zelk query: --pretty takes no value\n"},
      {Conn({"query", "--format", "xml", "-Q", "x"}),
       "zelk query: --format: 'xml' is not a format (table|json|csv|tsv|jsonl)\n"},
      {Conn({"query", "-Q", "x", "-i", "f.sql"}), "zelk query: -Q and -i cannot be used together\n"},
      {{"query", "-U", "u", "-Q", "x"},
       "zelk query: -S is required: the server to connect to (-S host[,port])\n"},
      {{"query", "-S", "db1", "-Q", "x"}, "zelk query: -U is required: the login to connect as\n"},
      {Conn({"connect-test", "--ca-file", ""}),
       "zelk connect-test: --ca-file: the file name is empty\n"},
      {Conn({"query", "--ca-file", "", "-Q", "x"}), "zelk query: --ca-file: the file name is empty\n"},
      {Conn({"query", "-i", "/nonexistent/x.sql"}),
       "zelk query: /nonexistent/x.sql: No such file or directory\n"},
      {Conn({"query", "-Q", "SELECT 1 AS one"}),
       "zelk query: no password: set ZELK_PASSWORD, or run zelk on a terminal to be asked for it\n",
       false},
      {Conn({"tree", "columns", "a.b.c"}),
       "zelk tree: OBJECT: expected [schema.]name, got 'a.b.c' (a name holding a dot or ] goes in "
       "brackets: dbo.[Q1.2024]; or give --schema and --name)\n"},
      {Conn({"script", "create", "table"}), "zelk script: missing OBJECT\n"},
      {Conn({"grid-apply", "t"}), "zelk grid-apply: give the edits with either --ops FILE or --ops-json JSON\n"},
      {Conn({"admin", "job_control", "J1"}), "zelk admin: missing ACTION\n"},
      {{"version", "now"}, "zelk version: unexpected argument 'now'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " " + c.err);
    const RunResult r = run_zelk(c.args, c.with_password ? WithPassword() : RunOptions{});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // One check after the loop covers all rows, since the journal keeps every session. Many rows
  // name the real test server, so a connection made too early would show up here.
  EXPECT_TRUE(server_->Journal().empty()) << "a refused command line must not connect";
  // With no arguments the usage text goes to standard error with status 2, whereas asking for help
  // prints to standard output with status 0.
  const RunResult none = run_zelk({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: zelk COMMAND"), std::string::npos);
}

TEST_F(ZelkRun, HelpForZelkAndEverySubcommand) {
  const char* const names[] = {"query", "tree", "connect-test", "kill", "script", "grid-load",
                               "grid-apply", "activity", "storage", "admin", "version"};
  for (const char* help : {"--help", "-?"}) {
    const RunResult top = run_zelk({help});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.err, "");
    // The line break, the two spaces and the space after the name tie the match to an entry in the
    // command list; a bare search for "kill" could also match running text.
    for (const char* n : names) EXPECT_NE(top.out.find(std::string("\n  ") + n + " "), std::string::npos) << n;
    for (const char* n : names) {
      SCOPED_TRACE(std::string(n) + " " + help);
      const RunResult r = run_zelk({n, help});
      EXPECT_EQ(r.status, 0);
      // rfind with position 0 can match only at the very start, so this is a prefix test.
      EXPECT_EQ(r.out.rfind(std::string("usage: zelk ") + n, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  EXPECT_EQ(run_zelk({"-h"}).out, run_zelk({"--help"}).out);
  const RunResult q = run_zelk({"query", "--help"});
  EXPECT_NE(q.out.find("visible to every local user"), std::string::npos) << "-P must warn";
  EXPECT_NE(q.out.find("ZELK_PASSWORD"), std::string::npos);
}

// Status 1 means that the command ran and its answer reports failure: a bad statement, a session
// that can't be ended or a refused login. The answer still goes to standard output in full, so a
// script can read the reason there.
TEST_F(ZelkRun, ExitStatusFollowsTheAnswer) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* answer_begins;
  } cases[] = {
      {Conn({"query", "-Q", "SELECT 1 AS one"}), 0, "{\"batches\":[{\"batch\":1,"},
      {Conn({"query", "-Q", "SELECT bad"}), 1, "{\"batches\":[{\"batch\":1,"},
      {Conn({"connect-test"}), 0, "{\"ok\":true,\"server_version\":"},
      {Conn({"kill", "999"}), 1, "{\"ok\":false,\"spid\":999,"},
      {{"query", "-S", "127.0.0.1," + std::to_string(port_), "-U", "nobody", "-Q", "SELECT 1 AS one"},
       1, "{\"ok\":false,\"error\":\"Login failed"},
      {{"version"}, 0, "1.0.0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = c.args;
    // version prints a bare number rather than an answer, so it is run without the format option.
    if (args[0] != "version") args.push_back("--format=json");
    const RunResult r = run_zelk(args, WithPassword());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.answer_begins, 0), 0u) << r.out;
    // The first line break must also be the last character, which proves there is neither a second
    // line nor an unfinished one.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one answer, one line";
  }
}

// -N, -C and --ca-file reach the library as the settings' encryption members on the
// subcommands that take settings: the answer says the session was encrypted, or why not.
TEST(ZelkEncryption, OptionsReachEverySubcommand) {
  zts::Scenario sc;
  // The server offers encryption without demanding it, so the outcome depends on the client's
  // options: the row without -N succeeds with encrypted false.
  sc.tls = zts::Tls::kOffered;
  zts::ResultSet one;
  one.columns = {{"one", "int", false}};
  one.rows = {{"1"}};
  sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
  zts::Server server(sc);
  const std::string where = "127.0.0.1," + std::to_string(server.Start(0));
  const std::string ca = "/tmp/zelk-cli-ca-" + std::to_string(getpid()) + ".pem";
  // The server's own certificate serves as the authority file. It must be on disk before the first
  // run that names it.
  std::ofstream(ca) << server.CertificatePem();
  RunOptions o;
  o.env = {"ZELK_PASSWORD=pw"};
  // The rows separate three outcomes of -N: alone it fails because the issuer is unknown, with
  // --ca-file it succeeds by checking against that file, and with -C it succeeds without one. A
  // file that can't be found makes the connection fail with status 1, as an answer, not as a
  // refused command line.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* holds;
  } cases[] = {
      {{"query", "-N", "--ca-file", ca, "-Q", "SELECT 1 AS one", "--format", "json"}, 0,
       "\"error\":null,\"encrypted\":true}"},
      {{"query", "-N", "-C", "-Q", "SELECT 1 AS one", "--format", "json"}, 0,
       "\"encrypted\":true}"},
      {{"query", "-Q", "SELECT 1 AS one", "--format", "json"}, 0, "\"encrypted\":false}"},
      {{"query", "-N", "-Q", "SELECT 1 AS one", "--format", "json"}, 1,
       "the server's certificate is not trusted (its issuer is not among the trusted "
       "authorities)"},
      {{"kill", "-N", "--ca-file", ca, "999", "--format", "json"}, 1, "\"encrypted\":true,"},
      {{"connect-test", "-N", "--format", "json"}, 1,
       "its issuer is not among the trusted authorities"},
      {{"connect-test", "-N", "--ca-file", ca, "--format", "json"}, 0,
       "\"database\":\"master\",\"elapsed_ms\":"},
      {{"connect-test", "-N", "--ca-file", ca, "--format", "json"}, 0, "\"error\":null,\"encrypted\":true}"},
      {{"connect-test", "-N", "-C"}, 0, "Connected: yes (session "},
      {{"connect-test", "-N", "--ca-file", "/nonexistent/ca.pem", "--format", "json"}, 1,
       "{\"ok\":false,\"server_version\":null,\"spid\":0,\"database\":null,"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // Added here rather than in the table, because all rows use the same server and login.
    for (const std::string& a : {std::string("-S"), where, std::string("-U"), std::string("u")}) {
      args.push_back(a);
    }
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = run_zelk(args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.holds), std::string::npos) << r.out << r.err;
  }
  std::remove(ca.c_str());
}

// The command line can be read only while the process lives, so the statement is the slow one and
// the check comes between the login and Wait.
TEST_F(ZelkRun, PasswordFromTheEnvironmentNeverInTheArguments) {
  TerminalRun run(Conn({"query", "-Q", "SLOW"}), {std::string("ZELK_PASSWORD=") + kPassword});
  ASSERT_TRUE(WaitForLogins(1));
  const std::string cmdline = command_line_of(run.pid());
  // Shows that the command line was really read; an empty string would pass the next check without
  // proving anything.
  EXPECT_NE(cmdline.find("SLOW"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos) << cmdline;
  EXPECT_EQ(run.Wait(), 0) << run.output();
  const auto j = server_->Journal();
  ASSERT_EQ(j.size(), 1u);
  // The password must also have arrived, or its absence from the arguments would mean little.
  EXPECT_EQ(j[0].login.password, kPassword);
  EXPECT_TRUE(j[0].login_accepted);
}

TEST_F(ZelkRun, PasswordFromATerminalPromptWithoutEcho) {
  // The empty environment list leaves zelk no password, so it has to ask on the terminal.
  TerminalRun run(Conn({"query", "-Q", "SLOW", "--format", "json"}), {});
  // Typing must wait for the prompt: characters sent while the terminal still echoes would appear
  // in the output and fail the check below.
  ASSERT_TRUE(run.WaitFor("Password for sa@127.0.0.1: ")) << run.output();
  run.Type(std::string(kPassword) + "\n");
  ASSERT_TRUE(WaitForLogins(1));
  EXPECT_EQ(command_line_of(run.pid()).find(kPassword), std::string::npos);
  EXPECT_EQ(run.Wait(), 0) << run.output();
  EXPECT_EQ(run.output().find(kPassword), std::string::npos) << "the password was echoed";
  EXPECT_NE(run.output().find("\"ok\":true"), std::string::npos) << run.output();
  EXPECT_EQ(server_->Journal().at(0).login.password, kPassword);
}

TEST_F(ZelkRun, InputFilesInUtf8WithBomAndUtf16RunInOrder) {
  const std::string sql = "SELECT N'caf\xC3\xA9 \xE6\xB0\xB4' AS t";  // café 水
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  for (char16_t u : std::u16string(u"SELECT N'caf\u00e9 \u6c34' AS t")) {
    // Splits each 16-bit unit low byte first for one file and high byte first for the other:
    // U+6C34 is written as 34 6C and as 6C 34. All characters here fit in one unit, so no
    // surrogate pairs arise.
    le += char(u & 0xFF), le += char(u >> 8);
    be += char(u >> 8), be += char(u & 0xFF);
  }
  const std::string files[] = {TempFile("bom.sql", "\xEF\xBB\xBF" + sql), TempFile("le.sql", le),
                               TempFile("be.sql", be), TempFile("plain.sql", "SELECT 1 AS one")};
  const RunResult r = run_zelk(Conn({"query", "-i", files[0], "-i", files[1], "-i", files[2],
                                     "-i", files[3]}),
                               WithPassword());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The files run in order on one session, each followed by the session's state query.
  const auto j = server_->Journal();
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> sent;
  // Keeps only the statements from the files and drops what the session sends on its own account
  // between them.
  for (const auto& b : j[0].batches)
    if (b == sql || b == "SELECT 1 AS one") sent.push_back(b);
  // The first three files must decode to identical UTF-8, whatever their encoding. The plain
  // statement coming last is what shows the order.
  EXPECT_EQ(sent, (std::vector<std::string>{sql, sql, sql, "SELECT 1 AS one"}));

  // The bad byte follows the 11 bytes of SELECT 'caf, so counting from 0 it is byte 11. An
  // unreadable file is refused with status 2, like a wrong option.
  const RunResult bad = run_zelk(Conn({"query", "-i", TempFile("latin1.sql", "SELECT 'caf\xE9'")}),
                                 WithPassword());
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("latin1.sql: not valid UTF-8 at byte 11"), std::string::npos) << bad.err;

  // Without -Q or -i the script comes from standard input, where a byte-order mark has to be
  // dropped as it is from a file.
  const RunResult piped = run_zelk(Conn({"query"}), WithPassword("\xEF\xBB\xBFSELECT 1 AS one"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  const auto last = server_->Journal().back().batches;
  EXPECT_NE(std::find(last.begin(), last.end(), "SELECT 1 AS one"), last.end());
}

TEST_F(ZelkRun, TablesWithNullsWideTextAndConsoleMessages) {
  // The first batch succeeds and the second fails, so the rows must still be printed although the
  // status is 1.
  const RunResult r = run_zelk(
      Conn({"query", "--format", "table", "--max-width", "12", "-Q", "SELECT * FROM people\nGO\nSELECT bad"}),
      WithPassword());
  EXPECT_EQ(r.status, 1);
  // The four wide characters take 8 columns, which sets the width of the name column. The
  // 20-letter city is cut to 11 letters and the ellipsis to meet the limit of 12.
  EXPECT_EQ(r.out,
            "id name     city\n"
            "-- -------- ------------\n"
            " 1 Ann      NULL\n"
            "22 \xE6\x9D\xB1\xE4\xBA\xAC\xE5\xA4\xAA\xE9\x83\x8E Lule\xC3\xA5\n"
            " 3 NULL     Llanfairpwl\xE2\x80\xA6\n"
            "\n"
            "(3 rows affected)\n"
            "\n"
            "Msg 208, Level 16, State 1, Server ZELKTEST, Line 5\n"  // line 3 of the batch on line 3
            "Invalid object name 'bad'.\n");
  EXPECT_EQ(r.err, "") << "the server's error is shown once, in console form";
}

TEST_F(ZelkRun, JsonAsTheLibraryWroteItOrIndented) {
  const RunResult plain =
      run_zelk(Conn({"query", "--format", "json", "-Q", "SELECT 1 AS one"}), WithPassword());
  EXPECT_EQ(plain.out.find("{\"batches\":[{\"batch\":1,\"results\":[{\"columns\":[{\"name\":\"one\""), 0u);
  // No --format is given: --pretty by itself selects JSON, indented by two spaces.
  const RunResult pretty = run_zelk(Conn({"query", "--pretty", "-Q", "SELECT 1 AS one"}), WithPassword());
  EXPECT_EQ(pretty.out.rfind("{\n  \"batches\": [", 0), 0u) << pretty.out;
  const std::string file = ::testing::TempDir() + "zelk_cli_out." + std::to_string(getpid()) + ".json";
  const RunResult to_file =
      run_zelk(Conn({"query", "--format", "json", "-o", file, "-Q", "SELECT 1 AS one"}), WithPassword());
  // With -o the answer goes to the file alone; nothing is repeated on standard output.
  EXPECT_EQ(to_file.out, "");
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("{\"batches\":", 0), 0u) << line;
}

// The first Ctrl-C cancels the running command, which then answers as a failed one.
TEST_F(ZelkRun, CtrlCCancelsTheRunningCommand) {
  TerminalRun run(Conn({"query", "-Q", "HANG"}), {std::string("ZELK_PASSWORD=") + kPassword});
  ASSERT_TRUE(WaitForBatch("HANG"));
  const auto start = std::chrono::steady_clock::now();
  // Byte 3 is what the Ctrl-C key sends; the terminal turns it into an interrupt signal for the
  // program running in it.
  run.Type("\x03");
  const int status = run.Wait(10000);
  EXPECT_EQ(status, 1) << run.output();
  // HANG never returns a result, so ending within 5 seconds can only come from the cancel. The
  // bound lies below the 10 seconds given to Wait, so a slow end fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_NE(run.output().find("zelk: cancelling"), std::string::npos) << run.output();
  // The terminal turns each line feed into CR LF, so the expected text differs from the piped
  // form.
  EXPECT_NE(run.output().find("Query cancelled.\r\n"), std::string::npos) << run.output();
  EXPECT_EQ(run.output().find("Msg 0"), std::string::npos) << run.output();
  // Exactly one cancel request must reach the server for one key press.
  EXPECT_EQ(server_->Journal().back().attentions, 1);
}

// A second Ctrl-C, while the cancel waits for a server that never answers, ends zelk at once.
TEST_F(ZelkRun, CtrlCAgainEndsTheProgramAtOnce) {
  TerminalRun run(Conn({"query", "-Q", "DEAF"}), {std::string("ZELK_PASSWORD=") + kPassword});
  ASSERT_TRUE(WaitForBatch("DEAF"));
  run.Type("\x03");
  // The second key press must wait until the first has been handled; two interrupts sent close
  // together can merge into one signal, and zelk would then go on waiting.
  ASSERT_TRUE(run.WaitFor("zelk: cancelling"));
  const auto start = std::chrono::steady_clock::now();
  run.Type("\x03");
  const int status = run.Wait(10000);
  // 130 is the shell convention for a program ended by an interrupt: 128 plus signal number 2. It
  // differs from the 1 of a cancelled command that could still answer.
  EXPECT_EQ(status, 130) << run.output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(run.output().find("zelk: interrupted"), std::string::npos);
}

}  // namespace
