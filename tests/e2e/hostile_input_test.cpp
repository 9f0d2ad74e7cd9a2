// Hostile names and values through every statement the library builds from a caller's or the
// catalogue's text: each one reaches the server only inside a correctly quoted literal
// (N'...', quotes doubled) or identifier ([...], "]" doubled), whole, or the call is refused
// before the text is sent. A distinctive password never shows in an answer or an error text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

extern char** environ;

using namespace e2e;

namespace {

// Every hostile text carries this marker at both ends: wherever the marker shows outside a
// quoted token, the text broke out of its quotes.
constexpr char kMarker[] = "Zq";
constexpr char kUser[] = "hostile_user";
// Distinctive, and hostile itself: a quote, a bracket, a format directive.
constexpr char kPassword[] = "Pw-7c1e'\"]%s-Secret";
constexpr char kPasswordJson[] = "Pw-7c1e'\\\"]%s-Secret";

struct Hostile {
  const char* name;
  std::string text;
  bool nul = false;  // holds U+0000: only where the argument is JSON
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> all = {
      {"single_quote", "Zq'Zq"},
      {"quote_breakout", "Zq'); DROP TABLE t; --Zq"},
      {"double_quote", "Zq\"Zq"},
      {"close_bracket", "Zq]Zq"},
      {"two_close_brackets", "Zq]]Zq"},
      {"bracketed", "[Zq x Zq]"},
      {"control_bytes", "Zq\x01\x07\x1b" "Zq"},
      {"line_end_comment", "Zq\n--Zq"},
      {"non_ascii_128_chars", "Zq" + repeat("\xC3\xA9", 124) + "Zq"},
      {"bytes_300", "Zq" + repeat("a", 296) + "Zq"},
      {"nul", std::string("Zq\0x", 4) + "Zq", true},
      {"invalid_utf8", "Zq\xC3\x28\xFF" "Zq"},
      {"format_directives", "Zq%s%n%x%pZq"},
      {"dash_dash", "Zq--Zq"},
      {"semicolon", "Zq;Zq"},
      {"block_comment", "Zq/*Zq"},
  };
  return all;
}

bool valid_utf8(const std::string& s) {
  std::string copy = s;
  return zk_utf8_scrub(copy.data()) == 0;
}

// A JSON string literal of s, bytes of 128 and above as they are (invalid UTF-8 stays invalid:
// the strict reader must refuse it).
std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// ---- the checker ----------------------------------------------------------------------------

// A statement split into its quoted tokens (contents decoded) and the code around them.
struct Scanned {
  std::vector<std::string> tokens;
  std::string code;
  std::string error;
};

Scanned scan(const std::string& sql) {
  Scanned s;
  size_t i = 0;
  const size_t n = sql.size();
  auto quoted = [&](char close) {
    std::string content;
    size_t j = i + 1;
    for (;;) {
      if (j >= n) {
        s.error = std::string("unterminated ") + close + " token at byte " + std::to_string(i);
        return n;
      }
      if (sql[j] == close) {
        if (j + 1 < n && sql[j + 1] == close) {
          content += close;
          j += 2;
          continue;
        }
        break;
      }
      content += sql[j++];
    }
    s.tokens.push_back(content);
    s.code += ' ';
    return j + 1;
  };
  while (i < n && s.error.empty()) {
    const char c = sql[i];
    if (c == '\'') {
      i = quoted('\'');
    } else if (c == '[') {
      i = quoted(']');
    } else if (c == '"') {
      i = quoted('"');
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      // A comment is code: a name inside one is not quoted.
      const size_t end = sql.find('\n', i);
      const size_t stop = end == std::string::npos ? n : end;
      s.code += sql.substr(i, stop - i);
      i = stop;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      const size_t end = sql.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? n : end + 2;
      s.code += sql.substr(i, stop - i);
      i = stop;
    } else {
      s.code += c;
      ++i;
    }
  }
  return s;
}

// "" when every appearance of the marker in sql lies inside a quoted token; a token that holds
// it without being the whole value is itself read as a statement (a name quoted as an
// identifier inside a literal: N'[dbo].[x]]y]'). *found: the value arrived whole somewhere.
std::string check_quoted(const std::string& sql, const std::string& value, bool exact,
                         bool* found, int depth = 0) {
  const Scanned s = scan(sql);
  if (!s.error.empty()) return s.error;
  if (s.code.find(kMarker) != std::string::npos) return "the value stands outside quotes";
  for (const auto& tok : s.tokens) {
    if (tok.find(kMarker) == std::string::npos) continue;
    if (tok == value) {
      *found = true;
      continue;
    }
    if (!exact) continue;  // bytes changed on the way (invalid UTF-8) but stayed quoted
    if (depth >= 2) return "the value is altered inside " + tok;
    const std::string inner = check_quoted(tok, value, exact, found, depth + 1);
    if (!inner.empty()) return inner + " (inside a token)";
  }
  return "";
}

// ---- the calls ------------------------------------------------------------------------------

struct Ctx {
  uint16_t port;
  std::string conn(const std::string& database_json = "\"Sales\"") const {
    return testing_common::conn_json(port, kUser, kPasswordJson,
                                     ",\"database\":" + database_json + ",\"timeout_s\":5");
  }
};

struct Slot {
  const char* name;
  bool json;  // the value travels inside a JSON argument
  std::function<char*(const Ctx&, const std::string& v)> call;
  bool may_ignore = false;  // the command never uses this text (answers without it)
};

std::string ops(const std::string& body) { return "[" + body + "]"; }

const std::vector<Slot>& slots() {
  static const std::vector<Slot> all = {
      // The database argument of every command, and the settings' database.
      {"query_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_query(c.conn().c_str(), v.c_str(), "SELECT 1", 0, 0);
       }},
      {"query_conn_database", true, [](const Ctx& c, const std::string& v) {
         return zelk_core_query(c.conn(json_quote(v)).c_str(), nullptr, "SELECT 1", 0, 0);
       }},
      {"connect_test_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_connect_test("127.0.0.1", c.port, kUser, kPassword, v.c_str(), 0, 5);
       }},
      {"tree_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_tree(c.conn().c_str(), "tables", v.c_str(), nullptr, nullptr);
       }},
      {"tree_conn_database", true, [](const Ctx& c, const std::string& v) {
         return zelk_core_tree(c.conn(json_quote(v)).c_str(), "tables", nullptr, nullptr, nullptr);
       }},
      {"tree_schema", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_tree(c.conn().c_str(), "columns", "Sales", v.c_str(), "Customers");
       }},
      {"tree_obj", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_tree(c.conn().c_str(), "columns", "Sales", "dbo", v.c_str());
       }},
      {"tree_constraints", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_tree(c.conn().c_str(), "constraints", "Sales", v.c_str(), v.c_str());
       }},
      {"script_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), v.c_str(), "table", "dbo", "Customers",
                                        "create");
       }},
      {"script_schema", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), "Sales", "table", v.c_str(), "Customers",
                                        "create");
       }},
      {"script_table", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), "Sales", "table", "dbo", v.c_str(),
                                        "update");
       }},
      {"script_table_props", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), "Sales", "table", "dbo", v.c_str(),
                                        "table_props");
       }},
      {"script_module", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), "Sales", "procedure", v.c_str(),
                                        v.c_str(), "alter");
       }},
      {"script_exec_params", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_script_object(c.conn().c_str(), "Sales", "procedure", "dbo", v.c_str(),
                                        "exec_params");
       }},
      {"grid_load_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_load(c.conn().c_str(), v.c_str(), "dbo", "Customers", 10);
       }},
      {"grid_load_schema", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_load(c.conn().c_str(), "Sales", v.c_str(), "Customers", 10);
       }},
      {"grid_load_table", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_load(c.conn().c_str(), "Sales", "dbo", v.c_str(), 10);
       }},
      // The catalogue of table H names a column (a key column) with the hostile text.
      {"grid_load_catalogue_names", false, [](const Ctx& c, const std::string&) {
         return zelk_core_editgrid_load(c.conn().c_str(), "Sales", "dbo", "H", 10);
       }},
      {"grid_apply_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_apply(
             c.conn().c_str(), v.c_str(), "dbo", "Customers",
             ops(R"({"op":"update","pk":{"CustomerID":5},"values":{"City":"Lyon"}})").c_str(), 0);
       }},
      {"grid_apply_schema", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_apply(
             c.conn().c_str(), "Sales", v.c_str(), "Customers",
             ops(R"({"op":"update","pk":{"CustomerID":5},"values":{"City":"Lyon"}})").c_str(), 0);
       }},
      {"grid_apply_table", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_editgrid_apply(c.conn().c_str(), "Sales", "dbo", v.c_str(),
                                         ops(R"({"op":"delete","pk":{"id":1}})").c_str(), 0);
       }},
      {"grid_apply_value", true, [](const Ctx& c, const std::string& v) {
         const std::string o = ops(R"({"op":"update","pk":{"CustomerID":5},"values":{"City":)" +
                                   json_quote(v) + "}}," +
                                   R"({"op":"insert","values":{"Name":)" + json_quote(v) +
                                   R"(,"City":"a","Country":"b"}})");
         return zelk_core_editgrid_apply(c.conn().c_str(), "Sales", "dbo", "Customers", o.c_str(), 0);
       }},
      {"grid_apply_key_value", true, [](const Ctx& c, const std::string& v) {
         const std::string o = ops(R"({"op":"delete","pk":{"CustomerID":)" + json_quote(v) + "}}");
         return zelk_core_editgrid_apply(c.conn().c_str(), "Sales", "dbo", "Customers", o.c_str(), 0);
       }},
      {"grid_apply_column_key", true, [](const Ctx& c, const std::string& v) {
         const std::string o =
             ops(R"({"op":"update","pk":{"CustomerID":5},"values":{)" + json_quote(v) + ":1}}");
         return zelk_core_editgrid_apply(c.conn().c_str(), "Sales", "dbo", "Customers", o.c_str(), 0);
       }},
      {"grid_apply_catalogue_names", true, [](const Ctx& c, const std::string& v) {
         const std::string o =
             ops(R"({"op":"update","pk":{"id":1,)" + json_quote(v) +
                 R"(:"k"},"values":{"note":"n"}},{"op":"insert","values":{"id":2,)" +
                 json_quote(v) + R"(:"x"}},{"op":"delete","pk":{"id":3,)" + json_quote(v) +
                 ":\"y\"}}");
         return zelk_core_editgrid_apply(c.conn().c_str(), "Sales", "dbo", "H", o.c_str(), 0);
       }},
      {"activity_view", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_activity(c.conn().c_str(), v.c_str());
       }},
      {"activity_conn_database", true, [](const Ctx& c, const std::string& v) {
         return zelk_core_activity(c.conn(json_quote(v)).c_str(), "sessions");
       }, true},
      {"storage_files_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), v.c_str(), "files", nullptr);
       }},
      {"storage_history_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), v.c_str(), "history", nullptr);
       }},
      {"storage_shrink_file", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), nullptr, "shrink", v.c_str());
       }},
      {"storage_backup_path", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), nullptr, "backup", v.c_str());
       }},
      {"storage_backup_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), v.c_str(), "backup", "/var/backup/x.bak");
       }},
      {"storage_action", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_storage(c.conn().c_str(), nullptr, v.c_str(), "x");
       }},
      {"admin_kind", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_admin(c.conn().c_str(), v.c_str(), nullptr, nullptr);
       }},
      {"admin_querystore_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_admin(c.conn().c_str(), "querystore", v.c_str(), nullptr);
       }},
      {"admin_db_users_database", false, [](const Ctx& c, const std::string& v) {
         return zelk_core_admin(c.conn().c_str(), "db_users", v.c_str(), nullptr);
       }},
      {"admin_conn_database", true, [](const Ctx& c, const std::string& v) {
         return zelk_core_admin(c.conn(json_quote(v)).c_str(), "logins", nullptr, nullptr);
       }, true},
      {"admin_job_id", true, [](const Ctx& c, const std::string& v) {
         const std::string arg = "{\"job_id\":" + json_quote(v) + ",\"action\":\"start\"}";
         return zelk_core_admin(c.conn().c_str(), "job_control", nullptr, arg.c_str());
       }},
      {"admin_job_action", true, [](const Ctx& c, const std::string& v) {
         const std::string arg =
             "{\"job_id\":\"9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E\",\"action\":" + json_quote(v) + "}";
         return zelk_core_admin(c.conn().c_str(), "job_control", nullptr, arg.c_str());
       }},
      {"kill_conn_database", true, [](const Ctx& c, const std::string& v) {
         return zelk_core_kill_spid(c.conn(json_quote(v)).c_str(), 999);
       }, true},
  };
  return all;
}

// The demo catalogue, the hostile text as a database name the server knows, and table H whose
// columns are id, the hostile text and note, keyed by id and the hostile text.
zts::Scenario scenario_for(const Hostile& h) {
  zts::Scenario sc = zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO);
  sc.logins.push_back({kUser, kPassword});
  sc.databases.push_back(h.text);
  // Wider than sysname, so that the 300-byte text reaches the library whole.
  const std::vector<zts::Column> cols = {{"cname", "nvarchar(400)", false},
                                         {"ctype", "nvarchar(160)", true},
                                         {"is_id", "int", true},
                                         {"is_comp", "int", true},
                                         {"is_null", "int", true}};
  std::vector<zts::Responder> front = {
      {R"((?s)SELECT c\.name AS cname, ty\.name .* WHERE s\.name = N'dbo' AND tb\.name = N'H' ORDER BY c\.column_id)",
       true,
       {result(cols, {{"id", "int", "0", "0", "0"},
                      {h.text, "nvarchar(50)", "0", "0", "0"},
                      {"note", "nvarchar(50)", "0", "0", "1"}})}},
      {R"((?s)SELECT c\.name AS cname FROM sys\.indexes .* WHERE i\.is_primary_key = 1 AND s\.name = N'dbo' AND tb\.name = N'H' ORDER BY ic\.key_ordinal)",
       true,
       {result({{"cname", "nvarchar(400)", false}}, {{"id"}, {h.text}})}},
      {"KILL 999", false, {}},
  };
  sc.responders.insert(sc.responders.begin(), front.begin(), front.end());
  return sc;
}

bool mentions_password(const std::string& s) {
  return s.find(kPassword) != std::string::npos || s.find("Pw-7c1e") != std::string::npos ||
         s.find("-Secret") != std::string::npos;
}

class HostileInput : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileInput, QuotedWholeOrRefused) {
  const Hostile& h = hostiles()[GetParam()];
  const bool exact = valid_utf8(h.text);
  zts::Server server(scenario_for(h));
  const Ctx ctx{server.Start()};
  for (const Slot& slot : slots()) {
    if (h.nul && !slot.json) continue;  // a C text cannot hold U+0000
    SCOPED_TRACE(slot.name);
    const size_t before = server.Journal().size();
    // What the library itself writes, if anything, is read around the call alone.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string answer = take(slot.call(ctx, h.text));
    const std::string last_error = zelk_core_last_error();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto journal = server.Journal();
    EXPECT_FALSE(mentions_password(out + err)) << out.substr(0, 300) << err.substr(0, 300);

    // Whatever the outcome: one whole JSON answer, and no password in it.
    yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
    ASSERT_NE(d, nullptr) << answer.substr(0, 300);
    yyjson_val* root = yyjson_doc_get_root(d);
    const bool ok = yyjson_is_true(yyjson_obj_get(root, "ok"));
    const char* error = yyjson_get_str(yyjson_obj_get(root, "error"));
    const std::string error_text = error ? error : "";
    yyjson_doc_free(d);
    EXPECT_FALSE(mentions_password(answer)) << answer.substr(0, 300);
    EXPECT_FALSE(mentions_password(last_error)) << last_error;

    bool sent = false, found = false;
    for (size_t i = before; i < journal.size(); ++i) {
      for (const auto& batch : journal[i].batches) {
        if (batch.find(kMarker) == std::string::npos) continue;
        sent = true;
        const std::string why = check_quoted(batch, h.text, exact, &found);
        EXPECT_EQ(why, "") << batch.substr(0, 600);
      }
    }
    if (sent) {
      // Valid text arrives whole: a cut name would name another object.
      if (exact) {
        EXPECT_TRUE(found) << "the value was cut or changed on the way";
      }
    } else if (!slot.may_ignore) {
      EXPECT_FALSE(ok) << "the text was neither sent nor refused: " << answer.substr(0, 300);
      EXPECT_FALSE(error_text.empty()) << answer.substr(0, 300);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStatementBuilder, HostileInput,
                         ::testing::Range<size_t>(0, hostiles().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(hostiles()[info.param].name);
                         });

// The checker itself: what it must catch.
TEST(HostileInputChecker, CatchesBadQuoting) {
  bool found = false;
  EXPECT_EQ(check_quoted("SELECT 1 WHERE a = N'Zq''Zq'", "Zq'Zq", true, &found), "");
  EXPECT_TRUE(found);
  EXPECT_NE(check_quoted("SELECT 1 WHERE a = N'Zq'Zq'", "Zq'Zq", true, &found), "");
  EXPECT_EQ(check_quoted("use [Zq]]Zq]", "Zq]Zq", true, &found), "");
  EXPECT_NE(check_quoted("use [Zq]Zq]", "Zq]Zq", true, &found), "");
  EXPECT_NE(check_quoted("use Zq", "Zq", true, &found), "");
  EXPECT_NE(check_quoted("SELECT 1 -- Zq", "Zq", true, &found), "");
  // A name quoted as an identifier inside a literal.
  found = false;
  EXPECT_EQ(check_quoted("SELECT OBJECT_ID(N'[dbo].[Zq]]Zq]')", "Zq]Zq", true, &found), "");
  EXPECT_TRUE(found);
  EXPECT_NE(check_quoted("SELECT OBJECT_ID(N'[dbo].[Zq]Zq]')", "Zq]Zq", true, &found), "");
  // A cut value is found nowhere whole.
  found = false;
  EXPECT_NE(check_quoted("SELECT N'Zqaaa'", "Zqaaaa Zq", true, &found), "");
  EXPECT_FALSE(found);
}

// db-lib sends a text only up to its first byte that is not UTF-8: the user's statement would
// reach the server as another one, here a DELETE of every row.
TEST(InvalidUtf8Statement, IsNeverSentCut) {
  zts::Scenario sc;
  zts::Server server(sc);
  const uint16_t port = server.Start();
  server.AddResponder({"DELETE FROM t -- caf", false, {zts::Item::RowCount(3)}});
  const std::string conn =
      "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"u\",\"timeout_s\":5}";
  const std::string answer = take(zelk_core_query(
      conn.c_str(), nullptr, "DELETE FROM t -- caf\xE9\nWHERE id = 1", 0, 0));
  EXPECT_NE(answer.find("\"ok\":false"), std::string::npos) << answer;
  EXPECT_NE(answer.find("statement text is not valid UTF-8"), std::string::npos) << answer;
  const auto j = server.Journal();
  ASSERT_EQ(j.size(), 1u);
  for (const auto& b : j[0].batches) EXPECT_EQ(b.find("DELETE"), std::string::npos) << b;
}

// The command-line host prints answers only: a refused login and a hostile database leave the
// password out of everything it writes.
TEST(HostileInputCli, PasswordNeverPrinted) {
  zts::Server server(scenario_for(hostiles()[0]));
  const uint16_t port = server.Start();
  const std::string server_opt = "127.0.0.1," + std::to_string(port);
  const std::string wrong = std::string(kPassword) + "x";
  const std::vector<std::string> as_user = {"-S", server_opt, "-U", kUser, "-t", "5"};
  auto with = [&](std::vector<std::string> a, const std::string& password) {
    a.insert(a.end(), as_user.begin(), as_user.end());
    a.push_back("-P");
    a.push_back(password);
    return a;
  };
  const std::vector<std::vector<std::string>> runs = {
      with({"query", "-Q", "SELECT 1", "-d", "Zq'Zq"}, kPassword),
      with({"query", "-Q", "SELECT 1"}, wrong),
      with({"tree", "tables"}, wrong),
      with({"connect-test"}, wrong),
      with({"connect-test", "-d", "Zq]Zq"}, kPassword),
      with({"grid-apply", "dbo.Customers", "--ops-json", "[{\"op\":\"nope\"}]", "-d", "Sales"},
           kPassword),
      with({"kill", "999"}, wrong),
  };
  // One file per test process: builds of the suite may run side by side on one machine.
  const std::string out_path =
      testing::TempDir() + "zelk_cli_hostile." + std::to_string(getpid()) + ".out";
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    std::vector<char*> argv;
    std::string exe = ZELK_CLI_PATH;
    argv.push_back(exe.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 600 && !ended; ++i) {  // at most 30 s
      ended = waitpid(pid, &status, WNOHANG) == pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended);
    std::ifstream f(out_path);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_FALSE(text.str().empty());
    EXPECT_FALSE(mentions_password(text.str())) << text.str().substr(0, 300);
  }
  std::remove(out_path.c_str());
}

}  // namespace
