// Throughput of the GO splitter on realistic script text: many short batches, long comments,
// string literals with doubled quotes and dashes, bracketed names. Cost must stay linear, so
// the 64 MiB run should report about the same MB/s as the 1 MiB run.
#include <benchmark/benchmark.h>

#include <string>

#include "exec/exec.h"

namespace {

std::string make_script(size_t bytes) {
  std::string s;
  s.reserve(bytes + 4096);
  for (int i = 0; s.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    s += "/*\r\n * Object " + n + ": generated for the splitter benchmark.\r\n";
    s += " * GO here is inside a comment and must not split the batch.\r\n";
    s += " * Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\r\n */\r\n";
    s += "CREATE TABLE [dbo].[Order Lines " + n + "] (\r\n";
    s += "  [id] int NOT NULL PRIMARY KEY,\r\n  [note] nvarchar(200) NULL -- it's optional\r\n);\r\n";
    s += "GO\r\n";
    s += "INSERT INTO [dbo].[Order Lines " + n + "] VALUES (1, N'it''s -- not a comment');\r\n";
    s += "INSERT INTO [dbo].[Order Lines " + n + "] VALUES (2, N'multi\r\nGO\r\nline');\r\n";
    s += "GO 2\r\n";
    s += "SELECT COUNT(*) FROM [dbo].[Order Lines " + n + "]; -- check\r\n";
    s += "go\r\n\r\n";
  }
  return s;
}

void BM_SplitGo(benchmark::State& state) {
  const std::string text = make_script(static_cast<size_t>(state.range(0)) << 20);
  int batches = 0;
  for (auto _ : state) {
    zk_batch_list list;
    if (zk_split_go(text.c_str(), &list) != 0) state.SkipWithError("split failed");
    benchmark::DoNotOptimize(list.items);
    // Releasing the list is the caller's cost, not the splitter's: kept out of the figure.
    state.PauseTiming();
    batches = list.count;
    zk_batch_list_free(&list);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.counters["batches"] = batches;
}

BENCHMARK(BM_SplitGo)->Arg(1)->Arg(64)->ArgName("MiB")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
