// How fast the test server streams rows: 1,000,000 rows of (int, bigint, nvarchar(20), float)
// to a raw-socket client reading to the end of the reply, and to db-lib calling dbnextrow.
#include <benchmark/benchmark.h>
#include <sybdb.h>
#include <sybfront.h>

#include <cstring>
#include <mutex>

#include "raw_client.h"
#include "test_server.h"

namespace {

// The row total is reached by repeating a small declared set, so this has to stay a multiple of
// kDistinct: the integer division for the repeat count would drop any remainder.
constexpr int64_t kRows = 1000000;
constexpr int kDistinct = 100;  // rows declared once, repeated to reach kRows

// Built on the first call and shared by both benchmarks, so they measure the same data on the same
// port. The object is never deleted and serves until the process ends.
zts::Server& server() {
  static zts::Server* s = [] {
    zts::ResultSet rs;
    rs.columns = {{"id", "int", false}, {"big", "bigint", false},
                  {"name", "nvarchar(20)", false}, {"x", "float", false}};
    for (int i = 0; i < kDistinct; ++i) {
      // The cast comes before the shift because shifting a 32-bit int by 40 is undefined. Row 1
      // gets 1099511627776, and even row 99 fits in a bigint.
      rs.rows.push_back({std::to_string(i), std::to_string(int64_t(i) << 40),
                         "customer " + std::to_string(i), std::to_string(i * 0.25)});
    }
    rs.repeat = kRows / kDistinct;
    zts::Scenario sc;
    sc.responders.push_back({"SELECT stream", false, {zts::Item::Result(rs)}});
    auto* srv = new zts::Server(sc);
    srv->Start();
    return srv;
  }();
  return *s;
}

// Connecting and logging in happen before the timed loop, so the figure covers only the batch and
// its reply. The same packet size is passed to the login and to each batch.
void BM_RawClient(benchmark::State& state) {
  const uint32_t packet = uint32_t(state.range(0));
  zts::RawClient c;
  std::vector<uint8_t> reply;
  if (!c.Connect(server().port()) || !c.Login("u", "p", "", &reply, packet)) {
    state.SkipWithError("login failed");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    if (!c.SendBatch("SELECT stream", packet) || !c.ReadMessage(&reply)) {
      state.SkipWithError("batch failed");
      return;
    }
    // The final DONE carries the row count in its last 8 bytes.
    uint64_t n = 0;
    // Copied with memcpy because those bytes may sit at any alignment. The count is read in host
    // byte order, which matches the wire on a little-endian machine.
    std::memcpy(&n, reply.data() + reply.size() - 8, 8);
    rows += int64_t(n);
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
  // The buffer holds just the last reply, so its size times the iterations stands for all the
  // bytes read. This relies on every iteration getting a reply of equal length.
  state.counters["MB/s"] =
      benchmark::Counter(double(reply.size()) * double(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawClient)->Arg(4096)->Arg(32767)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DbLibNextRow(benchmark::State& state) {
  static std::once_flag once;
  // The library may enter this function several times while it settles on an iteration count, and
  // dbinit must run once per process.
  std::call_once(once, [] { dbinit(); });
  LOGINREC* login = dblogin();
  DBSETLUSER(login, "u");
  DBSETLPWD(login, "p");
  DBSETLCHARSET(login, "UTF-8");
  dbsetlversion(login, DBVERSION_74);
  std::string addr = "127.0.0.1:" + std::to_string(server().port());
  DBPROCESS* db = dbopen(login, addr.c_str());
  dbloginfree(login);
  if (!db) {
    state.SkipWithError("dbopen failed");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    dbcmd(db, "SELECT stream");
    if (dbsqlexec(db) == FAIL) {
      state.SkipWithError("dbsqlexec failed");
      break;
    }
    // Both loops drain the reply, since db-lib needs the pending results consumed before the
    // connection can take the next iteration's batch.
    while (dbresults(db) == SUCCEED) {
      while (dbnextrow(db) != NO_MORE_ROWS) ++rows;
    }
  }
  dbclose(db);
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbLibNextRow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
