// Request-to-answer latency of zelk_core_cancel: from the cancelling thread's call to the
// cancelled query's return, over many cancels, while the server is silent and while rows
// stream. Prints the median, the 90th percentile and the maximum of each.
#include <algorithm>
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

constexpr int kCancels = 200;  // per case
constexpr int kLanes = 4;      // calls cancelled at the same time

struct Figures {
  std::vector<double> ms;
  int not_cancelled = 0;
};

// One lane: kCancels / kLanes calls, each cancelled after a random wait so that the cancel
// lands anywhere in db-lib's one-second wait for the silent server.
void lane(int n, uint16_t port, const char* sql, int min_wait_ms, int spread_ms, Figures* out) {
  std::mt19937 rng(unsigned(n) * 2654435761u);
  for (int k = 0; k < kCancels / kLanes; ++k) {
    const std::string id = "bench-" + std::to_string(n) + "-" + std::to_string(k);
    const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                             ",\"user\":\"u\",\"password\":\"p\",\"request_id\":\"" + id + "\"}";
    auto call = std::async(std::launch::async, [&conn, sql] {
      char* a = zelk_core_query(conn.c_str(), nullptr, sql, 0, 60);
      const auto done = clock_type::now();
      const bool cancelled = a && strstr(a, "\"error\":\"cancelled by request\"");
      zelk_core_free(a);
      return std::make_pair(done, cancelled);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(min_wait_ms + int(rng() % unsigned(spread_ms))));
    const auto asked = clock_type::now();
    zelk_core_free(zelk_core_cancel(id.c_str()));
    const auto [done, cancelled] = call.get();
    if (!cancelled) {
      ++out->not_cancelled;
      continue;
    }
    out->ms.push_back(std::chrono::duration<double, std::milli>(done - asked).count());
  }
}

void run_case(const char* name, uint16_t port, const char* sql, int min_wait_ms, int spread_ms) {
  std::vector<Figures> lanes(kLanes);
  std::vector<std::thread> threads;
  for (int n = 0; n < kLanes; ++n) {
    threads.emplace_back(lane, n, port, sql, min_wait_ms, spread_ms, &lanes[size_t(n)]);
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  int missed = 0;
  for (const auto& l : lanes) {
    all.insert(all.end(), l.ms.begin(), l.ms.end());
    missed += l.not_cancelled;
  }
  std::sort(all.begin(), all.end());
  if (all.empty()) {
    std::printf("%-16s no cancel took effect\n", name);
    return;
  }
  auto at = [&](double q) { return all[std::min(all.size() - 1, size_t(q * double(all.size())))]; };
  std::printf("%-16s cancels %4zu  median %8.1f ms  p90 %8.1f ms  max %8.1f ms  (not cancelled: %d)\n",
              name, all.size(), at(0.5), at(0.9), all.back(), missed);
}

}  // namespace

int main() {
  zts::Scenario sc;
  sc.responders.push_back({"WAITFOR silent", false, {zts::Item::Hang()}});
  zts::ResultSet rs;
  rs.columns = {{"id", "int", false}, {"name", "nvarchar(40)", false}};
  rs.rows = {{"1", "a row of some length"}};
  rs.repeat = 100000000;
  sc.responders.push_back({"SELECT stream", false, {zts::Item::Result(rs)}});
  zts::Server server(sc);
  const uint16_t port = server.Start();
  std::printf("request-to-answer latency of zelk_core_cancel, %d cancels per case, %d at a time\n",
              kCancels, kLanes);
  run_case("silent server", port, "WAITFOR silent", 50, 1000);
  run_case("streaming rows", port, "SELECT stream", 50, 100);
  return 0;
}
