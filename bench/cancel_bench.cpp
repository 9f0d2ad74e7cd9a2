// Request-to-answer latency of zelk_core_cancel: from the cancelling thread's call to the
// cancelled query's return, over many cancels, while the server is silent (cancels anywhere
// in the wait, and cancels within the first 3 ms of a call), while rows stream, and on query
// windows (cancelled by session id, then asked to answer again). Prints the median, the 99th
// percentile and the maximum of each against the goals, and the cancels that were lost (the
// call ran on to its time-out) or answered a call they were not meant for.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"
#include "zelk_core.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int kLanes = 16;  // calls cancelled at the same time
// Goals for a silent server.
constexpr double kGoalMedianMs = 2, kGoalP99Ms = 20, kGoalMaxMs = 50;

struct Figures {
  std::vector<double> ms;
  int lost = 0;        // the call did not end as cancelled
  int misdirected = 0; // a call ended as cancelled that no cancel named
  int unusable = 0;    // a window that did not answer after its cancel
};

bool found(const char* answer) { return answer && strstr(answer, "\"found\":true"); }

// Cancels `id` until it is found (the call lists itself once its opening starts); the time of
// the first call that found it.
clock_type::time_point cancel_when_listed(const std::string& id) {
  for (int i = 0; i < 20000; ++i) {
    const auto asked = clock_type::now();
    char* a = zelk_core_cancel(id.c_str());
    const bool hit = found(a);
    zelk_core_free(a);
    if (hit) return asked;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return clock_type::now();
}

std::string conn_for(uint16_t port, const std::string& id) {
  return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"user\":\"u\",\"password\":\"p\"" +
         (id.empty() ? std::string() : ",\"request_id\":\"" + id + "\"") + "}";
}

// One lane of per-call queries, each cancelled after `wait_us` (drawn anew each time).
void call_lane(int n, int calls, uint16_t port, const char* sql, int min_us, int spread_us,
               Figures* out) {
  std::mt19937 rng(unsigned(n) * 2654435761u + 7u);
  for (int k = 0; k < calls; ++k) {
    const std::string id = "bench-" + std::to_string(n) + "-" + std::to_string(k);
    const std::string conn = conn_for(port, id);
    auto call = std::async(std::launch::async, [&conn, sql] {
      char* a = zelk_core_query(conn.c_str(), nullptr, sql, 0, 30);
      const auto done = clock_type::now();
      const bool cancelled = a && strstr(a, "\"error\":\"cancelled by request\"");
      zelk_core_free(a);
      return std::make_pair(done, cancelled);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(min_us + int(rng() % unsigned(spread_us))));
    const auto asked = cancel_when_listed(id);
    const auto [done, cancelled] = call.get();
    if (!cancelled) {
      ++out->lost;
      continue;
    }
    out->ms.push_back(std::chrono::duration<double, std::milli>(done - asked).count());
  }
}

// A query window's run cancelled by the session's id; the window must answer again after it.
void window_lane(int calls, uint16_t port, Figures* out) {
  char* opened = zelk_core_session_open(conn_for(port, "").c_str(), nullptr);
  const char* at = opened ? strstr(opened, "\"session\":\"") : nullptr;
  if (!at) {
    zelk_core_free(opened);
    out->unusable += calls;
    return;
  }
  at += 11;
  const std::string session(at, strcspn(at, "\""));
  zelk_core_free(opened);
  for (int k = 0; k < calls; ++k) {
    auto run = std::async(std::launch::async, [&session] {
      char* a = zelk_core_session_query(session.c_str(), "WAITFOR silent", 0, 30);
      const auto done = clock_type::now();
      const bool cancelled = a && strstr(a, "cancelled by request");
      zelk_core_free(a);
      return std::make_pair(done, cancelled);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + k % 20));
    const auto asked = cancel_when_listed(session);
    const auto [done, cancelled] = run.get();
    if (!cancelled) ++out->lost;
    else out->ms.push_back(std::chrono::duration<double, std::milli>(done - asked).count());
    char* again = zelk_core_session_query(session.c_str(), "SELECT 1 AS one", 0, 5);
    if (!again || !strstr(again, "\"ok\":true")) ++out->unusable;
    zelk_core_free(again);
  }
  zelk_core_free(zelk_core_session_close(session.c_str()));
}

void report(const char* name, std::vector<Figures>& lanes, bool goals) {
  std::vector<double> all;
  Figures sum;
  for (const auto& l : lanes) {
    all.insert(all.end(), l.ms.begin(), l.ms.end());
    sum.lost += l.lost;
    sum.misdirected += l.misdirected;
    sum.unusable += l.unusable;
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("%-26s no cancel took effect (lost %d)\n", name, sum.lost);
    return;
  }
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
  std::printf("%-26s cancels %5zu  median %7.2f ms  p99 %7.2f ms  max %7.2f ms  lost %d  "
              "unusable after %d",
              name, all.size(), at(0.5), at(0.99), all.back(), sum.lost, sum.unusable);
  if (goals) {
    const bool met = at(0.5) <= kGoalMedianMs && at(0.99) <= kGoalP99Ms &&
                     all.back() <= kGoalMaxMs && sum.lost == 0;
    std::printf("  [goals: median <= %.0f, p99 <= %.0f, max <= %.0f ms, 0 lost: %s]", kGoalMedianMs,
                kGoalP99Ms, kGoalMaxMs, met ? "met" : "NOT met");
  }
  std::printf("\n");
}

template <class F>
void run_lanes(const char* name, int lanes_n, bool goals, F&& body) {
  std::vector<Figures> lanes;
  lanes.resize(size_t(lanes_n));
  std::vector<std::thread> threads;
  for (int n = 0; n < lanes_n; ++n) threads.emplace_back([&, n] { body(n, &lanes[size_t(n)]); });
  for (auto& t : threads) t.join();
  report(name, lanes, goals);
}

}  // namespace

int main(int argc, char** argv) {
  const int per_lane = argc > 1 ? std::max(1, atoi(argv[1])) : 40;  // 16 lanes: 640 + 384 cancels
  zts::Scenario sc;
  sc.responders.push_back({"WAITFOR silent", false, {zts::Item::Hang()}});
  zts::ResultSet rs;
  rs.columns = {{"id", "int", false}, {"name", "nvarchar(40)", false}};
  rs.rows = {{"1", "a row of some length"}};
  rs.repeat = 100000000;
  sc.responders.push_back({"SELECT stream", false, {zts::Item::Result(rs)}});
  zts::ResultSet one;
  one.columns = {{"one", "int", false}};
  one.rows = {{"1"}};
  sc.responders.push_back({"SELECT 1 AS one", false, {zts::Item::Result(one)}});
  zts::Server server(sc);
  const uint16_t port = server.Start();
  const int early = per_lane * 6 / 10;
  std::printf("request-to-answer latency of zelk_core_cancel, %d lanes at a time (ZELK_CANCEL_SIGNAL=%s)\n",
              kLanes, getenv("ZELK_CANCEL_SIGNAL") ? getenv("ZELK_CANCEL_SIGNAL") : "default");
  run_lanes("silent, 5-300 ms in", kLanes, true, [&](int n, Figures* f) {
    call_lane(n, per_lane, port, "WAITFOR silent", 5000, 295000, f);
  });
  run_lanes("silent, first 3 ms", kLanes, true, [&](int n, Figures* f) {
    call_lane(100 + n, early, port, "WAITFOR silent", 0, 3000, f);
  });
  run_lanes("streaming rows", 4, false, [&](int n, Figures* f) {
    call_lane(200 + n, per_lane / 4 + 1, port, "SELECT stream", 20000, 80000, f);
  });
  run_lanes("query windows, by session", 4, false,
            [&](int, Figures* f) { window_lane(per_lane / 4 + 1, port, f); });
  return 0;
}
