// What one test server costs a test: a copy of the demo scenario, then a server built from it,
// started on a free port and stopped. The end-to-end tests start hundreds of them, and the
// sanitizer builds multiply the cost.
#include <benchmark/benchmark.h>

#include "test_server.h"

namespace {

const zts::Scenario& demo() {
  static const zts::Scenario sc = zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO);
  return sc;
}

void BM_DemoServerStartStop(benchmark::State& state) {
  for (auto _ : state) {
    zts::Server server(demo());
    benchmark::DoNotOptimize(server.Start());
  }
  state.counters["responders"] = double(demo().responders.size());
}
BENCHMARK(BM_DemoServerStartStop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
