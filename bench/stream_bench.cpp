// zelk_core_query_stream through a sink that discards, on results of 10,000 to 10,000,000 rows x
// 8 mixed columns served by the test server: the peak memory growth of each call (goal: at most
// 4 MiB, whatever the size), rows/s and the time per row (goal: flat from 10,000 to 10,000,000
// rows and no slower than zelk_core_query on the same 100,000 rows), and the time from a
// result's columns to its first rows event (goal: within 1 ms; the first row arrives with the
// columns on loopback).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mixed_result.h"
#include "test_server.h"
#include "zelk_core.h"

namespace {

using Clock = std::chrono::steady_clock;

const int64_t kSizes[] = {10000, 100000, 1000000, 10000000};
std::unique_ptr<zts::Server> g_server;
std::string g_conn;

std::string sql_for(int64_t rows) { return "SELECT bench " + std::to_string(rows); }

void start_server() {
  zts::ResultSet rs = bench::mixed_result(1);
  zts::Scenario sc;
  for (int64_t n : kSizes) {
    rs.repeat = n;
    sc.responders.push_back({sql_for(n), false, {zts::Item::Result(rs)}});
  }
  g_server = std::make_unique<zts::Server>(sc);
  const uint16_t port = g_server->Start(0);
  g_conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
           ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":120}";
}

// Discards every event; notes when the first columns and the first rows came.
struct Discard {
  int64_t events = 0;
  Clock::time_point columns{}, first_rows{}, last{};
  static int32_t sink(void* context, const char* event, size_t length) {
    auto* d = static_cast<Discard*>(context);
    ++d->events;
    d->last = Clock::now();
    if (length > 12 && d->first_rows == Clock::time_point{}) {
      if (memcmp(event, "{\"event\":\"co", 12) == 0) d->columns = Clock::now();
      if (memcmp(event, "{\"event\":\"ro", 12) == 0) d->first_rows = Clock::now();
    }
    return 0;
  }
};

struct Run {
  double seconds = 0;
  double rows_seconds = 0;  // from the columns to the last event: the rows alone
  long peak_kib = 0;  // resident memory above what it was before the call
  double first_rows_ms = 0;
  bool ok = false;
};

Run stream_once(int64_t rows) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // VmHWM back to the current VmRSS
  const long before = bench::status_kib("VmRSS:");
  Discard d;
  const auto t0 = Clock::now();
  char* a = zelk_core_query_stream(g_conn.c_str(), nullptr, sql_for(rows).c_str(), 120,
                                   Discard::sink, &d);
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.peak_kib = bench::status_kib("VmHWM:") - before;
  r.first_rows_ms = std::chrono::duration<double, std::milli>(d.first_rows - d.columns).count();
  r.rows_seconds = std::chrono::duration<double>(d.last - d.columns).count();
  r.ok = a && strstr(a, "\"ok\":true") && strstr(a, ("\"rows\":" + std::to_string(rows)).c_str());
  if (!r.ok) fprintf(stderr, "stream of %lld rows: %s\n", static_cast<long long>(rows), a ? a : "no answer");
  zelk_core_free(a);
  return r;
}

double query_once(int64_t rows) {
  const auto t0 = Clock::now();
  char* a = zelk_core_query(g_conn.c_str(), nullptr, sql_for(rows).c_str(), int(rows), 120);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!a || !strstr(a, "\"ok\":true")) fprintf(stderr, "query: %s\n", a ? a : "no answer");
  zelk_core_free(a);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  start_server();
  // db-lib's first-use costs (and the first allocation of the buffers) stay out of the table.
  const Run cold = stream_once(10000);
  printf("first call of the process (10,000 rows): peak growth %.2f MiB\n",
         double(cold.peak_kib) / 1024.0);
  printf("%12s %10s %12s %12s %14s %16s\n", "rows", "seconds", "rows/s", "ns/row (rows)",
         "peak growth", "first rows after");
  long worst_peak = 0;
  double ns_small = 0, ns_large = 0;
  for (int64_t n : kSizes) {
    const int runs = n >= 10000000 ? 1 : n >= 1000000 ? 3 : 5;
    std::vector<double> secs, first, row_secs;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
      const Run r = stream_once(n);
      if (!r.ok) return 1;
      secs.push_back(r.seconds);
      row_secs.push_back(r.rows_seconds);
      first.push_back(r.first_rows_ms);
      peak = std::max(peak, r.peak_kib);
    }
    const double s = median(secs);
    const double ns = median(row_secs) * 1e9 / double(n);
    if (n == kSizes[0]) ns_small = ns;
    ns_large = ns;
    if (n >= 100000) worst_peak = std::max(worst_peak, peak);
    printf("%12lld %10.3f %12.0f %12.1f %10.2f MiB %13.3f ms\n", static_cast<long long>(n), s,
           double(n) / s, ns, double(peak) / 1024.0, median(first));
  }

  // The same 100,000 rows through the query command, runs alternating with the stream's.
  std::vector<double> q, st;
  for (int i = 0; i < 5; ++i) {
    q.push_back(query_once(100000));
    st.push_back(stream_once(100000).seconds);
  }
  const double qs = median(q), ss = median(st);
  printf("100,000 rows: zelk_core_query %.0f rows/s, zelk_core_query_stream %.0f rows/s "
         "(stream/query speed %.2f, goal at least 1.00)\n",
         1e5 / qs, 1e5 / ss, qs / ss);
  printf("peak memory growth of a call, 100,000 rows and more: %.2f MiB (goal at most 4 MiB)\n",
         double(worst_peak) / 1024.0);
  printf("time per row, 10,000,000 rows against 10,000: %.2f (goal: flat, about 1.00)\n",
         ns_large / ns_small);
  g_server.reset();
  return 0;
}
