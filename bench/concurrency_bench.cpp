// Mixed calls of every command (the concurrency test's mix) against the demo scenario from 1, 4
// and 16 threads at once. Prints calls/s at each count and the 16-thread rate as a multiple of
// one thread's (goal: at least 8). Then heavy answers (queries of some megabytes) from 64
// threads, with the process's resident memory and malloc's bytes in use before and after.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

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

// Resident memory of the process, in MB (VmRSS of /proc/self/status).
double resident_mb() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = atof(line + 6);
  }
  fclose(f);
  return kb / 1024;
}

double in_use_mb() { return double(mallinfo2().uordblks) / (1024 * 1024); }

// `threads` threads each make `calls` queries whose answers hold some megabytes, freeing each.
void heavy_answers(int threads, int calls) {
  const std::string conn = g_env.conn();
  std::vector<std::thread> pool;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        // Sizes differ from call to call, as a host's answers do.
        const char* sql = (t + i) % 3 == 0 ? "SELECT heavy 1" : (t + i) % 3 == 1 ? "SELECT heavy 2"
                                                                                  : "SELECT heavy 3";
        char* a = zelk_core_query(conn.c_str(), nullptr, sql, 100000, 30);
        if (!a || !strstr(a, "\"ok\":true")) failed.fetch_add(1);
        zelk_core_free(a);
      }
    });
  }
  for (auto& th : pool) th.join();
  if (failed.load()) printf("heavy answers: %d calls failed\n", failed.load());
}

void add_heavy_responders() {
  const std::string name(60, 'n');
  for (int k = 1; k <= 3; ++k) {
    zts::ResultSet rs{{{"id", "int", false}, {"name", "nvarchar(100)", false}, {"v", "float", true}},
                      {{"1", name, "0.5"}},
                      20000 * k};
    g_server->AddResponder({"SELECT heavy " + std::to_string(k), false, {zts::Item::Result(rs)}});
  }
}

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

  add_heavy_responders();
  for (int threads : {64}) {
    const double rss_before = resident_mb(), used_before = in_use_mb();
    heavy_answers(threads, 6);
    const double rss_after = resident_mb(), used_after = in_use_mb();
    malloc_trim(0);
    printf("heavy answers (1.6 to 5 MB) from %d threads: resident %.0f MB before, %.0f MB after "
           "(%.0f MB after malloc_trim); malloc in use %.1f MB before, %.1f MB after\n",
           threads, rss_before, rss_after, resident_mb(), used_before, used_after);
  }
  g_server.reset();
  benchmark::Shutdown();
  return g_faults.load() == 0 ? 0 : 1;
}
