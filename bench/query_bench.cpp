// zelk_core_query on one result of 100,000 rows x 8 columns served by the test server, against
// the floor of this design: a minimal db-lib loop fetching the same rows and converting every
// cell to text with dbconvert into a destination sized to the value. Prints rows/s of both,
// their ratio (goal: at most 1.3) and the peak memory of one query call.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "mixed_result.h"
#include "test_server.h"
#include "zelk_core.h"
#include "exec/exec.h"

namespace {

constexpr int64_t kRows = 100000;
constexpr char kSql[] = "SELECT bench";

std::unique_ptr<zts::Server> g_server;
std::string g_conn;
double g_query_s = 0, g_floor_s = 0;  // summed over the timed runs
int g_query_n = 0, g_floor_n = 0;

void start_server() {
  const zts::ResultSet rs = bench::mixed_result(kRows);
  zts::Scenario sc;
  sc.responders.push_back({kSql, false, {zts::Item::Result(rs)}});
  g_server = std::make_unique<zts::Server>(sc);
  const uint16_t port = g_server->Start(0);
  g_conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":30}";
}

bool is_char(int code) {
  return code == SYBCHAR || code == SYBVARCHAR || code == SYBTEXT || code == SYBNVARCHAR ||
         code == SYBNTEXT;
}

// The floor: session, send, fetch, one sized dbconvert per cell, close.
int64_t floor_run() {
  zk_conn c;
  char msg[512];
  zk_conn_parse(g_conn.c_str(), &c, msg, sizeof msg);
  DBPROCESS* db = zk_open(&c, "master");
  if (!db) return -1;
  dbcmd(db, kSql);
  dbsqlexec(db);
  int64_t rows = 0;
  char buf[256];
  std::unique_ptr<char[]> big(new char[ZK_RENDER_CAP]);
  while (dbresults(db) == SUCCEED) {
    const int n = dbnumcols(db);
    int codes[16];
    for (int i = 1; i <= n && i <= 16; ++i) codes[i - 1] = dbcoltype(db, i);
    while (dbnextrow(db) == REG_ROW) {
      for (int i = 1; i <= n; ++i) {
        BYTE* data = dbdata(db, i);
        DBINT len = dbdatlen(db, i);
        if (!data) continue;
        DBINT dest = is_char(codes[i - 1]) ? len : DBINT(sizeof buf - 1);
        char* out = dest < DBINT(sizeof buf) ? buf : big.get();
        benchmark::DoNotOptimize(
            dbconvert(db, codes[i - 1], data, len, SYBCHAR, reinterpret_cast<BYTE*>(out), dest));
      }
      ++rows;
    }
  }
  dbclose(db);
  return rows;
}

size_t answer_rows(const char* a) {
  yyjson_doc* d = yyjson_read(a, strlen(a), 0);
  yyjson_val* set = yyjson_arr_get_first(
      yyjson_obj_get(yyjson_arr_get_first(yyjson_obj_get(yyjson_doc_get_root(d), "batches")),
                     "results"));
  const size_t n = yyjson_arr_size(yyjson_obj_get(set, "rows"));
  yyjson_doc_free(d);
  return n;
}

void BM_Query(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    char* a = zelk_core_query(g_conn.c_str(), nullptr, kSql, int(kRows), 30);
    g_query_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++g_query_n;
    bytes = a ? strlen(a) : 0;
    state.PauseTiming();
    if (!a || answer_rows(a) != size_t(kRows)) state.SkipWithError(a ? a : "no answer");
    zelk_core_free(a);
    state.ResumeTiming();
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
  state.counters["answer_MB"] = double(bytes) / 1e6;
}

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (floor_run() != kRows) state.SkipWithError("floor fetched a wrong row count");
    g_floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++g_floor_n;
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

// Where the time goes: the batch runner without a document (cells rendered, no JSON), with a
// document, and with the document written to text.
void BM_Runner(benchmark::State& state) {
  const int stage = int(state.range(0));
  zk_conn c;
  char msg[512];
  zk_conn_parse(g_conn.c_str(), &c, msg, sizeof msg);
  for (auto _ : state) {
    zk_session_guard s(zk_open(&c, "master"));
    yyjson_mut_doc* doc = stage > 0 ? zk_new_doc() : nullptr;
    zk_batch b;
    zk_batch_init(&b, doc);
    if (zk_run_batch(s.p, kSql, int(kRows), &b) != 0 || b.rows_total != kRows) {
      state.SkipWithError("runner failed");
    }
    if (stage > 1) {
      yyjson_mut_obj_add_val(doc, yyjson_mut_doc_get_root(doc), "r", b.results);
      free(zk_finish_doc(doc));
    } else {
      yyjson_mut_doc_free(doc);
    }
  }
  state.counters["rows/s"] = benchmark::Counter(double(kRows) * double(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Runner)->Arg(0)->Arg(1)->Arg(2)->ArgName("stage")->Unit(benchmark::kMillisecond)
    ->Iterations(5)->UseRealTime();

// Alternating runs keep both figures under the same machine load.
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Peak resident memory of one query call above the resident memory before it.
void print_peak() {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets VmHWM to the current VmRSS
  const long before = bench::status_kib("VmRSS:");
  char* a = zelk_core_query(g_conn.c_str(), nullptr, kSql, int(kRows), 30);
  const long peak = bench::status_kib("VmHWM:");
  const size_t bytes = a ? strlen(a) : 0;
  zelk_core_free(a);
  printf("peak memory of one call: %.1f MiB above %.1f MiB resident (answer %.1f MB)\n",
         double(peak - before) / 1024.0, double(before) / 1024.0, double(bytes) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  start_server();
  print_peak();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_floor_n > 0 && g_query_n > 0) {
    const double q = g_query_s / g_query_n, f = g_floor_s / g_floor_n;
    printf("query %.0f rows/s, floor %.0f rows/s, ratio %.2f (mean of %d and %d runs)\n",
           double(kRows) / q, double(kRows) / f, q / f, g_query_n, g_floor_n);
  }
  g_server.reset();
  return 0;
}
