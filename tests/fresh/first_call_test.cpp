// Many threads making the very first call of a fresh process at the same moment: db-lib's
// one-time initialisation, each thread's capture record and handler installation all happen
// under contention, and every answer is still its own call's. This program holds this one test
// only, so that nothing has called the library before it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "concurrent_calls.h"
#include "test_server.h"

namespace {

constexpr int kThreads = 32;

TEST(FreshProcess, ManyThreadsMakeTheFirstCallAtOnce) {
  zts::Server server(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO));
  concurrent::Env env;
  env.port = server.Start(0);

  const auto& kinds = concurrent::kinds();
  std::vector<std::string> faults(kThreads);
  std::vector<std::string> before(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      // The plain variants need answers made beforehand; the tagged ones stand alone.
      concurrent::Outcome o =
          concurrent::run_call(env, kinds[size_t(t) % kinds.size()], t, /*plain=*/false);
      faults[t] = o.fault;
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  go.store(true);
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;

  // After the rush every kind of call still answers as alone.
  env.ref = concurrent::make_reference(env);
  int seq = kThreads;
  for (const auto& kind : kinds) {
    for (bool plain : {true, false}) EXPECT_EQ(concurrent::run_call(env, kind, seq++, plain).fault, "");
  }
  EXPECT_TRUE(server.WaitForClosed(server.Journal().size(), std::chrono::milliseconds(5000)));
}

}  // namespace
