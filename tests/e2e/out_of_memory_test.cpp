// Every allocation of the answer document failing in turn, along one answer of each kind: the
// answer is then whole, or the error envelope "out of memory", or its fallback text, or null;
// never a crash, an answer with parts quietly left out, or an allocation left behind.
#include <functional>

#include "e2e_fixture.h"

using namespace e2e;

namespace {


constexpr char kNightlyJob[] = "9B2F1D3C-4E5A-4B6C-9D7E-1F2A3B4C5D6E";

struct Case {
  const char* kind;
  std::function<char*(const std::string& conn, uint16_t port)> call;
};

// One answer of each kind, each with enough in it that its document grows more than once.
const std::vector<Case>& cases() {
  static const std::vector<Case> k = {
      {"query", [](const std::string& c, uint16_t) {
         return zelk_core_query(c.c_str(), nullptr,
                                "SELECT * FROM dbo.Customers\nGO\nPRINT 'done'\nGO\n"
                                "SELECT * FROM dbo.Orders",
                                100, 0);
       }},
      {"failed query", [](const std::string& c, uint16_t) {
         return zelk_core_query(c.c_str(), nullptr, "PRINT 'a'\nGO\nRAISERROR('b', 16, 1)", 0, 0);
       }},
      {"tree", [](const std::string& c, uint16_t) {
         return zelk_core_tree(c.c_str(), "columns", "Sales", "dbo", "Customers");
       }},
      {"script", [](const std::string& c, uint16_t) {
         return zelk_core_script_object(c.c_str(), "Sales", "table", "dbo", "Customers", "create");
       }},
      {"grid load", [](const std::string& c, uint16_t) {
         return zelk_core_editgrid_load(c.c_str(), nullptr, "dbo", "Customers", 0);
       }},
      {"apply", [](const std::string& c, uint16_t) {
         return zelk_core_editgrid_apply(
             c.c_str(), nullptr, "dbo", "Customers",
             R"([{"op":"update","pk":{"CustomerID":5},"values":{"City":"Lyon"}},)"
             R"({"op":"update","pk":{"CustomerID":6},"values":{"City":"Graz"}}])",
             0);
       }},
      {"row-set", [](const std::string& c, uint16_t) {
         return zelk_core_activity(c.c_str(), "sessions");
       }},
      {"backup", [](const std::string& c, uint16_t) {
         return zelk_core_storage(c.c_str(), nullptr, "backup", "/var/opt/mssql/backup/Sales.bak");
       }},
      {"job control", [](const std::string& c, uint16_t) {
         const std::string arg = std::string("{\"job_id\":\"") + kNightlyJob +
                                 "\",\"action\":\"start\"}";
         return zelk_core_admin(c.c_str(), "job_control", nullptr, arg.c_str());
       }},
      {"connection test", [](const std::string&, uint16_t port) {
         return zelk_core_connect_test("127.0.0.1", port, "sa", "Demo#2024", "Sales", 0, 5);
       }},
      {"kill", [](const std::string& c, uint16_t) { return zelk_core_kill_spid(c.c_str(), 999); }},
  };
  return k;
}

class OutOfMemoryTest : public ServerTest {
 protected:
  void SetUp() override { Serve(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO)); }
  std::string Demo() const { return Conn(",\"database\":\"Sales\"", "sa", "Demo#2024"); }
};

// With one allocation failing, the envelope that follows can still be written; with memory
// short from then on, only the fallback text (which needs no answer document) can.
TEST_F(OutOfMemoryTest, EveryAllocationOfEachKindOfAnswerFailingInTurn) {
  const std::string oom = envelope("out of memory");
  for (bool stays_short : {false, true})
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.kind) + (stays_short ? ", memory short from then on" : ""));
    const std::string whole = masked(take(c.call(Demo(), port_)));
    ASSERT_NE(whole.find("\"ok\":"), std::string::npos) << whole;
    ASSERT_EQ(whole.find("out of memory"), std::string::npos) << whole;
    bool reached_end = false;
    long n = 0;
    for (; n < 2000 && !reached_end; ++n) {
      FailingAlc f(n, stays_short);
      std::string answer;
      std::string last_error;
      {
        AlcScope scope(&f.alc);
        char* out = c.call(Demo(), port_);
        last_error = zelk_core_last_error();
        answer = out ? out : "<null>";
        // The written answer is the allocator's; the fallback and null are not.
        if (out && answer != zk_fallback_answer) --f.live;
        zelk_core_free(out);
      }
      EXPECT_EQ(f.live, 0) << "allocation " << n << " left allocations behind";
      if (!f.failed) {
        EXPECT_EQ(masked(answer), whole) << "allocation " << n;
        reached_end = true;
      } else {
        EXPECT_TRUE(answer == (stays_short ? zk_fallback_answer : oom))
            << "allocation " << n << ": " << answer.substr(0, 400);
        EXPECT_EQ(last_error, "out of memory") << "allocation " << n;
      }
    }
    EXPECT_TRUE(reached_end) << "more than " << n << " allocations";
    EXPECT_GT(n, 2) << "the answer's document was never failed";
  }
  // Every session opened along the way was closed.
  EXPECT_TRUE(server_->WaitForClosed(Journal().size(), std::chrono::milliseconds(5000)));
}

}  // namespace
