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
#include <cstdlib>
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
  bool waited_out;         // the call ends by its time-out
};

const FaultCase kFaults[] = {
    {Fault::kDropMidAnswer, "drop_mid_answer", zts::Fault::kDrop, "(dberr=20017", false},  // EOF
    {Fault::kNoAnswer, "no_answer", zts::Fault::kHang, "(dberr=20003", true},  // timed out
    {Fault::kMalformedTokens, "malformed_tokens", zts::Fault::kMalformed, "(dberr=20020",
     false},  // bad token
    {Fault::kLoginRefused, "login_refused", zts::Fault::kNone,
     "Login failed for user 'sa'. (msg 18456", false},
    {Fault::kLoginHangs, "login_hangs", zts::Fault::kNone, "(dberr=20002",
     true},  // connection failed
    {Fault::kNoListener, "no_listener", zts::Fault::kNone, "oserr=111: Connection refused)",
     false},
};

// The faults one test runs. The two that wait out a time-out share a test, so that their
// waits overlap.
struct FaultGroup {
  const char* name;
  std::vector<Fault> faults;
};

const FaultGroup kGroups[] = {
    {"drop_mid_answer", {Fault::kDropMidAnswer}},
    {"time_outs", {Fault::kNoAnswer, Fault::kLoginHangs}},
    {"malformed_tokens", {Fault::kMalformedTokens}},
    {"login_refused", {Fault::kLoginRefused}},
    {"no_listener", {Fault::kNoListener}},
};

const FaultCase& fault_case(Fault f) {
  for (const FaultCase& c : kFaults) {
    if (c.fault == f) return c;
  }
  std::abort();
}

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

// One call of a command under one fault: at statement `statement` (1 for the first) of the
// command's session, or at its login or port (statement 0).
struct Faulted {
  const FaultCase* fault = nullptr;
  size_t statement = 0;
  Outcome outcome;
  std::vector<zts::ConnectionRecord> journal;
  std::string setup_failure;  // why the call could not be made
};

// A port nothing accepts on: a bound socket that does not listen, so that connections to it
// are refused and no other program can take the port meanwhile. -1 and `why` when the socket
// could not be made.
int unlistened_socket(uint16_t* port, std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    *why = "socket failed";
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    *why = "bind failed";
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

Faulted run_faulted(const Command& c, const FaultCase& f, size_t statement) {
  Faulted r;
  r.fault = &f;
  r.statement = statement;
  if (f.fault == Fault::kNoListener) {
    uint16_t port = 0;
    const int fd = unlistened_socket(&port, &r.setup_failure);
    if (fd < 0) return r;
    r.outcome = run(c, {port, kPassword});
    ::close(fd);
    return r;
  }
  zts::Scenario sc = demo();
  if (f.batch_fault != zts::Fault::kNone) sc.batch_fault = {f.batch_fault, int(statement)};
  if (f.fault == Fault::kLoginHangs) sc.login_hang = true;
  zts::Server server(sc);
  const char* password = f.fault == Fault::kLoginRefused ? "not the password" : kPassword;
  r.outcome = run(c, {server.Start(), password});
  r.journal = server.Journal();
  return r;
}

void check_faulted(const Command& c, const Faulted& r) {
  const FaultCase& f = *r.fault;
  SCOPED_TRACE(std::string(f.name));
  ASSERT_TRUE(r.setup_failure.empty()) << r.setup_failure;
  if (f.batch_fault == zts::Fault::kNone) {
    expect_clear_failure(r.outcome, f.reason);
    if (f.fault == Fault::kLoginRefused) {
      for (const auto& conn : r.journal) EXPECT_TRUE(conn.batches.empty());
    }
    return;
  }
  const size_t k = r.statement;
  ASSERT_FALSE(r.journal.empty());
  const auto& sent = r.journal[0].batches;
  SCOPED_TRACE("fault at statement " + std::to_string(k) + ": " +
               (k <= sent.size() ? sent[k - 1].substr(0, 120) : std::string("(not sent)")));
  expect_clear_failure(r.outcome, f.reason, c.own_words);
  ASSERT_GE(sent.size(), k);
  // Nothing after a failed statement commits.
  if (!is_commit(sent[k - 1])) {
    for (size_t i = k; i < sent.size(); ++i) EXPECT_FALSE(is_commit(sent[i])) << sent[i];
  }
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<size_t, size_t>> {
 protected:
  const Command& command() const { return commands()[std::get<0>(GetParam())]; }
  const FaultGroup& group() const { return kGroups[std::get<1>(GetParam())]; }
};

TEST_P(FaultMatrix, EndsWithAClearError) {
  const Command& c = command();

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

  // Each fault of the group, at each statement the command sends when it is a fault of a
  // statement, with a server of its own. The calls that wait out a time-out run all at once,
  // so that the test waits once rather than once for each; the quick ones run one after
  // another meanwhile.
  std::vector<std::pair<const FaultCase*, size_t>> plan;
  for (Fault kind : group().faults) {
    const FaultCase& f = fault_case(kind);
    if (f.batch_fault == zts::Fault::kNone) {
      plan.emplace_back(&f, 0);
    } else {
      for (size_t k = 1; k <= statements; ++k) plan.emplace_back(&f, k);
    }
  }
  std::vector<Faulted> runs(plan.size());
  {
    std::vector<std::thread> waiting;
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i].first->waited_out) {
        waiting.emplace_back([&c, &plan, &runs, i] {
          runs[i] = run_faulted(c, *plan[i].first, plan[i].second);
        });
      }
    }
    for (size_t i = 0; i < plan.size(); ++i) {
      if (!plan[i].first->waited_out) runs[i] = run_faulted(c, *plan[i].first, plan[i].second);
    }
    for (auto& t : waiting) t.join();
  }
  for (const Faulted& r : runs) check_faulted(c, r);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
  return std::string(commands()[std::get<0>(info.param)].name) + "_" +
         kGroups[std::get<1>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, FaultMatrix,
                         ::testing::Combine(::testing::Range<size_t>(0, commands().size()),
                                            ::testing::Range<size_t>(0, std::size(kGroups))),
                         case_name);

}  // namespace
