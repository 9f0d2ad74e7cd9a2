// Many threads calling every command at once against one server: each answer is its own
// call's (its tag, its error text, its session id), each thread's last error is its own last
// call's, and nothing is left open on the server afterwards.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "concurrent_calls.h"
#include "e2e_fixture.h"

namespace {

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 200;
constexpr size_t kFaultsShown = 20;

class ConcurrencyTest : public e2e::ServerTest {
 protected:
  void SetUp() override {
    Serve(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO));
    env_.port = port_;
    env_.ref = concurrent::make_reference(env_);
  }
  concurrent::Env env_;
};

// Every kind of call answers as it should when made alone, so a fault seen under threads is
// one of the threads.
TEST_F(ConcurrencyTest, EveryCallAloneIsItsOwn) {
  for (const char* ref : {env_.ref.tree.c_str(), env_.ref.grid.c_str(), env_.ref.activity.c_str(),
                          env_.ref.storage.c_str(), env_.ref.logins.c_str()}) {
    EXPECT_TRUE(concurrent::Answer(ref).ok()) << ref;
  }
  int seq = 0;
  for (const auto& kind : concurrent::kinds()) {
    for (bool plain : {true, false}) {
      concurrent::Outcome o = concurrent::run_call(env_, kind, seq++, plain);
      EXPECT_EQ(o.fault, "");
    }
  }
}

TEST_F(ConcurrencyTest, SixteenThreadsOfMixedCalls) {
  struct PerThread {
    std::vector<std::string> faults;
    std::vector<int> spids;
    int calls = 0;
  };
  std::vector<PerThread> results(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  const auto& kinds = concurrent::kinds();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PerThread& mine = results[t];
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Neighbouring threads make different kinds of call at the same moment.
        const auto& kind = kinds[(t + i) % kinds.size()];
        const bool plain = ((i / kinds.size()) + t) % 2 == 0;
        concurrent::Outcome o = concurrent::run_call(env_, kind, t * kCallsPerThread + i, plain);
        ++mine.calls;
        if (o.spid) mine.spids.push_back(o.spid);
        if (!o.fault.empty()) mine.faults.push_back(o.fault);
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<std::string> faults;
  std::set<int> spids;
  size_t spid_count = 0;
  for (const auto& r : results) {
    EXPECT_EQ(r.calls, kCallsPerThread);
    faults.insert(faults.end(), r.faults.begin(), r.faults.end());
    spids.insert(r.spids.begin(), r.spids.end());
    spid_count += r.spids.size();
  }
  EXPECT_EQ(faults.size(), 0u);
  for (size_t i = 0; i < faults.size() && i < kFaultsShown; ++i) ADD_FAILURE() << faults[i];
  // Every session the library opened was a session of its own.
  EXPECT_GT(spid_count, 0u);
  EXPECT_EQ(spids.size(), spid_count);
  // And every one was closed.
  const size_t opened = Journal().size();
  EXPECT_TRUE(server_->WaitForClosed(opened, std::chrono::milliseconds(5000)));
}

}  // namespace
