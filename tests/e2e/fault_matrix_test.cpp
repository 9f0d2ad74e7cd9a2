// Every command against every network fault: the server drops the connection in the middle of
// an answer, never answers, or answers a token stream db-lib cannot read, at each statement the
// command sends; the login is refused or never answered; nothing listens on the port. Each call
// must end within its time-out and a margin with one complete JSON answer that says it failed,
// and the grid apply must never commit after a statement that failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr int kTimeoutS = 1;
// Bounds a hang, not a speed: room for a loaded two-core machine under the sanitizers.
constexpr auto kCallBound = std::chrono::seconds(kTimeoutS + 5);
constexpr char kUser[] = "sa";
constexpr char kPassword[] = "Demo#2024";

struct Target {
  uint16_t port;
  const char* password;
  std::string conn() const {
    return testing_common::conn_json(port, kUser, password,
                                     ",\"database\":\"Sales\",\"timeout_s\":" + std::to_string(kTimeoutS) +
                                         ",\"query_timeout_s\":" + std::to_string(kTimeoutS));
  }
};

struct Command {
  const char* name;
  std::function<char*(const Target&)> call;
  // The command's own words for a catalogue read that failed, which stand in for the reason.
  std::vector<const char*> own_words = {};
};

const char kApplyOps[] =
    R"([{"op":"update","pk":{"CustomerID":5},"values":{"City":"Lyon"}},)"
    R"({"op":"update","pk":{"CustomerID":6},"values":{"Name":"Blauer See"}}])";
const char kJobControl[] = R"({"job_id":"9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E","action":"start"})";
constexpr int kVictimSpid = 999;

// One call of each command, each answered in full by the demo catalogue.
const std::vector<Command>& commands() {
  static const std::vector<Command> all = {
      {"query", [](const Target& t) {
         return zelk_core_query(t.conn().c_str(), nullptr, "SELECT * FROM dbo.Customers", 0, 0);
       }},
      {"tree_server", [](const Target& t) {
         return zelk_core_tree(t.conn().c_str(), "server", nullptr, nullptr, nullptr);
       }},
      {"tree_tables", [](const Target& t) {
         return zelk_core_tree(t.conn().c_str(), "tables", "Sales", nullptr, nullptr);
       }},
      {"tree_columns", [](const Target& t) {
         return zelk_core_tree(t.conn().c_str(), "columns", "Sales", "dbo", "Customers");
       }},
      {"script_table", [](const Target& t) {
         return zelk_core_script_object(t.conn().c_str(), "Sales", "table", "dbo", "Customers",
                                        "create");
       },
       {"table not found or has no columns: dbo.Customers",
        "primary key of dbo.Customers could not be read"}},
      {"script_module", [](const Target& t) {
         return zelk_core_script_object(t.conn().c_str(), "Sales", "procedure", "dbo",
                                        "usp_GetCustomerOrders", "exec_params");
       },
       {"parameters of dbo.usp_GetCustomerOrders could not be read"}},
      {"editgrid_load", [](const Target& t) {
         return zelk_core_editgrid_load(t.conn().c_str(), nullptr, "dbo", "Customers", 10);
       }},
      {"editgrid_apply", [](const Target& t) {
         return zelk_core_editgrid_apply(t.conn().c_str(), nullptr, "dbo", "Customers", kApplyOps, 0);
       }},
      {"activity", [](const Target& t) {
         return zelk_core_activity(t.conn().c_str(), "sessions");
       }},
      {"storage_files", [](const Target& t) {
         return zelk_core_storage(t.conn().c_str(), nullptr, "files", nullptr);
       }},
      {"storage_shrink", [](const Target& t) {
         return zelk_core_storage(t.conn().c_str(), nullptr, "shrink", "Sales_log");
       }},
      {"storage_backup", [](const Target& t) {
         return zelk_core_storage(t.conn().c_str(), nullptr, "backup",
                                  "/var/opt/mssql/backup/Sales.bak");
       }},
      {"admin_logins", [](const Target& t) {
         return zelk_core_admin(t.conn().c_str(), "logins", nullptr, nullptr);
       }},
      {"admin_querystore", [](const Target& t) {
         return zelk_core_admin(t.conn().c_str(), "querystore", "Sales", nullptr);
       }},
      {"admin_job_control", [](const Target& t) {
         return zelk_core_admin(t.conn().c_str(), "job_control", nullptr, kJobControl);
       }},
      {"connect_test", [](const Target& t) {
         return zelk_core_connect_test("127.0.0.1", t.port, kUser, t.password, "Sales", 0,
                                       kTimeoutS);
       }},
      {"kill", [](const Target& t) { return zelk_core_kill_spid(t.conn().c_str(), kVictimSpid); }},
  };
  return all;
}

enum class Fault { kDropMidAnswer, kNoAnswer, kMalformedTokens, kLoginRefused, kLoginHangs, kNoListener };

struct FaultCase {
  Fault fault;
  const char* name;
  zts::Fault batch_fault;  // kNone: a fault of the login or the port, once per command
  const char* reason;      // what the error text names
};

const FaultCase kFaults[] = {
    {Fault::kDropMidAnswer, "drop_mid_answer", zts::Fault::kDrop, "(dberr=20017"},  // EOF
    {Fault::kNoAnswer, "no_answer", zts::Fault::kHang, "(dberr=20003"},  // timed out
    {Fault::kMalformedTokens, "malformed_tokens", zts::Fault::kMalformed, "(dberr=20020"},  // bad token
    {Fault::kLoginRefused, "login_refused", zts::Fault::kNone,
     "Login failed for user 'sa'. (msg 18456"},
    {Fault::kLoginHangs, "login_hangs", zts::Fault::kNone, "(dberr=20002"},  // connection failed
    {Fault::kNoListener, "no_listener", zts::Fault::kNone, "oserr=111: Connection refused)"},
};

const zts::Scenario& demo() {
  static const zts::Scenario sc = [] {
    zts::Scenario s = zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO);
    s.responders.push_back({"KILL " + std::to_string(kVictimSpid), false, {}});
    return s;
  }();
  return sc;
}

struct Outcome {
  std::string answer;
  std::chrono::steady_clock::duration took;
  std::string last_error;
};

Outcome run(const Command& c, const Target& t) {
  const auto start = std::chrono::steady_clock::now();
  Outcome o;
  o.answer = take(c.call(t));
  o.took = std::chrono::steady_clock::now() - start;
  o.last_error = zelk_core_last_error();
  return o;
}

// The answer is one whole JSON object saying it failed, with the reason.
void expect_clear_failure(const Outcome& o, const char* reason,
                          const std::vector<const char*>& own_words = {}) {
  EXPECT_LT(o.took, kCallBound) << o.answer;
  yyjson_doc* d = yyjson_read(o.answer.data(), o.answer.size(), 0);
  ASSERT_NE(d, nullptr) << "not JSON: " << o.answer.substr(0, 300);
  yyjson_val* root = yyjson_doc_get_root(d);
  EXPECT_TRUE(yyjson_is_obj(root));
  EXPECT_TRUE(yyjson_is_false(yyjson_obj_get(root, "ok"))) << o.answer.substr(0, 300);
  const char* error = yyjson_get_str(yyjson_obj_get(root, "error"));
  bool named = error && strstr(error, reason);
  for (const char* w : own_words) named |= error && strstr(error, w);
  EXPECT_TRUE(named) << reason << " in " << o.answer.substr(0, 300);
  yyjson_doc_free(d);
  EXPECT_FALSE(o.last_error.empty()) << o.answer.substr(0, 300);
}

bool says_ok(const std::string& answer) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  const bool ok = d && yyjson_is_true(yyjson_obj_get(yyjson_doc_get_root(d), "ok"));
  yyjson_doc_free(d);
  return ok;
}

bool is_commit(const std::string& batch) { return batch.rfind("COMMIT", 0) == 0; }

class FaultMatrix : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  const Command& command() const { return commands()[std::get<0>(GetParam())]; }
  const FaultCase& fault() const { return kFaults[std::get<1>(GetParam())]; }
};

TEST_P(FaultMatrix, EndsWithAClearError) {
  const Command& c = command();
  const FaultCase& f = fault();

  // A clean run: the answer says ok, and the journal counts the statements the command sends.
  size_t statements = 0;
  {
    zts::Server server(demo());
    const Outcome o = run(c, {server.Start(), kPassword});
    ASSERT_TRUE(says_ok(o.answer)) << o.answer.substr(0, 400);
    const auto journal = server.Journal();
    ASSERT_EQ(journal.size(), 1u);
    const auto& sent = journal[0].batches;
    statements = sent.size();
    ASSERT_GE(statements, 2u);  // the session's own start, then the command's work
    // The apply's clean run commits, so that the check below has something to find.
    if (std::string(c.name) == "editgrid_apply") {
      ASSERT_TRUE(std::any_of(sent.begin(), sent.end(), is_commit));
    }
  }

  if (f.batch_fault != zts::Fault::kNone) {
    // One server and one call per faulted statement. Calls that wait out their time-out run
    // all at once, so that the command waits once rather than once for each statement; the
    // others, quick, run one after another.
    const bool waited_out = f.batch_fault == zts::Fault::kHang;
    struct Faulted {
      Outcome outcome;
      std::vector<std::string> sent;
      bool journaled = false;
    };
    std::vector<Faulted> runs(statements);
    {
      std::vector<std::thread> callers;
      for (size_t k = 1; k <= statements; ++k) {
        callers.emplace_back([&c, &f, &runs, k] {
          zts::Scenario sc = demo();
          sc.batch_fault = {f.batch_fault, int(k)};
          zts::Server server(sc);
          Faulted& run_k = runs[k - 1];
          run_k.outcome = run(c, {server.Start(), kPassword});
          const auto journal = server.Journal();
          run_k.journaled = !journal.empty();
          if (run_k.journaled) run_k.sent = journal[0].batches;
        });
        if (!waited_out) callers.back().join();
      }
      for (auto& t : callers) {
        if (t.joinable()) t.join();
      }
    }
    for (size_t k = 1; k <= statements; ++k) {
      const Faulted& run_k = runs[k - 1];
      const auto& sent = run_k.sent;
      SCOPED_TRACE("fault at statement " + std::to_string(k) + ": " +
                   (k <= sent.size() ? sent[k - 1].substr(0, 120) : std::string("(not sent)")));
      ASSERT_TRUE(run_k.journaled);
      expect_clear_failure(run_k.outcome, f.reason, c.own_words);
      ASSERT_GE(sent.size(), k);
      // Nothing after a failed statement commits.
      if (!is_commit(sent[k - 1])) {
        for (size_t i = k; i < sent.size(); ++i) EXPECT_FALSE(is_commit(sent[i])) << sent[i];
      }
    }
    return;
  }

  switch (f.fault) {
    case Fault::kLoginRefused: {
      zts::Server server(demo());
      const Outcome o = run(c, {server.Start(), "not the password"});
      expect_clear_failure(o, f.reason);
      for (const auto& conn : server.Journal()) EXPECT_TRUE(conn.batches.empty());
      break;
    }
    case Fault::kLoginHangs: {
      zts::Scenario sc = demo();
      sc.login_hang = true;
      zts::Server server(sc);
      const Outcome o = run(c, {server.Start(), kPassword});
      expect_clear_failure(o, f.reason);
      break;
    }
    case Fault::kNoListener: {
      // A bound socket that does not listen: connections to its port are refused, and no
      // other program can take the port meanwhile.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      socklen_t len = sizeof a;
      ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
      const Outcome o = run(c, {ntohs(a.sin_port), kPassword});
      ::close(fd);
      expect_clear_failure(o, f.reason);
      break;
    }
    default:
      ADD_FAILURE() << "no such fault";
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(commands()[std::get<0>(info.param)].name) + "_" +
         kFaults[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, commands().size()),
                                            ::testing::Range<size_t>(0, std::size(kFaults))),
                         case_name);

}  // namespace
