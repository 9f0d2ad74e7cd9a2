// Mixed calls of every command (the concurrency test's mix) against the demo scenario from 1, 4
// and 16 threads at once. Prints calls/s at each count and the 16-thread rate as a multiple of
// one thread's (goal: at least 8).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>

#include "concurrent_calls.h"
#include "test_server.h"

namespace {

std::unique_ptr<zts::Server> g_server;
concurrent::Env g_env;
std::atomic<int> g_seq{0};
std::atomic<int> g_faults{0};

void BM_MixedCalls(benchmark::State& state) {
  const auto& kinds = concurrent::kinds();
  int64_t calls = 0;
  for (auto _ : state) {
    const int seq = g_seq.fetch_add(1, std::memory_order_relaxed);
    concurrent::Outcome o =
        concurrent::run_call(g_env, kinds[size_t(seq) % kinds.size()], seq, (seq / 10) % 2 == 0);
    if (!o.fault.empty() && g_faults.fetch_add(1) == 0) fprintf(stderr, "%s\n", o.fault.c_str());
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixedCalls)->Threads(1)->Threads(4)->Threads(16)->UseRealTime()->MinTime(2.0);

// Keeps each run's calls/s beside the usual console output.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<int, double> rates;  // threads -> calls/s
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("calls/s");
      if (it != r.counters.end()) rates[int(r.threads)] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  g_server = std::make_unique<zts::Server>(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO));
  g_env.port = g_server->Start(0);
  g_env.absent_spid_base = 1;
  g_env.absent_spid_span = 50;
  g_env.ref = concurrent::make_reference(g_env);
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [threads, rate] : reporter.rates) {
    printf("%2d thread%s: %8.0f calls/s\n", threads, threads == 1 ? " " : "s", rate);
  }
  if (reporter.rates.count(1) && reporter.rates.count(16) && reporter.rates[1] > 0) {
    printf("16 threads: %.1f x one thread (goal: at least 8)\n",
           reporter.rates[16] / reporter.rates[1]);
  }
  printf("calls whose answer was not their own: %d\n", g_faults.load());
  g_server.reset();
  benchmark::Shutdown();
  return g_faults.load() == 0 ? 0 : 1;
}
