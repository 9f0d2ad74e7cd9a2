// Mixed calls of every command (the concurrency test's mix) against the demo scenario from 1, 4
// and 16 threads at once. Prints calls/s at each count and the 16-thread rate as a multiple of
// one thread's (goal: at least 8). The test server runs as a process of its own, so that its
// work does not share this one's profile and locks; --in-process keeps it inside. Then heavy
// answers (queries of some megabytes) from 64 threads, with the process's resident memory and
// malloc's bytes in use before and after: answers released with zelk_core_free, with free(),
// and with free() under a fixed mmap threshold (the host's MALLOC_MMAP_THRESHOLD_), each in a
// fresh process of its own (--heavy=zelk_core_free|free|free-fixed-threshold runs one alone).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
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

// The test server's program on the demo scenario: its port, read from its port file within
// ten seconds; 0 when it did not start.
uint16_t start_server_process(pid_t* pid, const char* scenario = ZELK_DEMO_SCENARIO) {
  char dir[] = "/tmp/zelk-concurrency.XXXXXX";
  if (!mkdtemp(dir)) return 0;
  const std::string port_file = std::string(dir) + "/port";
  *pid = fork();
  if (*pid == 0) {
    execl(ZELK_TESTSERVER_BIN, ZELK_TESTSERVER_BIN, "--scenario", scenario, "--port",
          "0", "--port-file", port_file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (*pid < 0) return 0;
  long port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port <= 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream f(port_file);
    if (!(f >> port)) port = 0;
  }
  unlink(port_file.c_str());
  rmdir(dir);
  return uint16_t(port);
}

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

// A scenario whose "SELECT heavy k" answers 20000 * k rows (1.6 to 5 MB of answer).
std::string write_heavy_scenario(const std::string& dir) {
  const std::string path = dir + "/heavy.json";
  std::ofstream f(path);
  f << "{\"databases\": [\"master\", \"Sales\"], \"responders\": [";
  for (int k = 1; k <= 3; ++k) {
    f << (k > 1 ? "," : "") << "{\"match\": \"SELECT heavy " << k
      << "\", \"items\": [{\"result\": {\"columns\": [{\"name\": \"id\", \"type\": \"int\", "
         "\"nullable\": false}, {\"name\": \"name\", \"type\": \"nvarchar(100)\", \"nullable\": "
         "false}, {\"name\": \"v\", \"type\": \"float\", \"nullable\": true}], \"rows\": [[1, \""
      << std::string(60, 'n') << "\", 0.5]], \"repeat\": " << 20000 * k << "}}]}";
  }
  f << "]}\n";
  return path;
}

// How the heavy phase's answers are given back: with zelk_core_free, as the library asks, or
// with free() by a host that relies on their coming from malloc.
enum class Release { zelk_core_free, plain_free };

// `threads` threads each make `calls` queries of some megabytes on the server at `port`,
// releasing each answer as `how` says. Answers the calls that failed.
int heavy_answers(uint16_t port, int threads, int calls, Release how) {
  concurrent::Env env;
  env.port = port;
  const std::string conn = env.conn();
  std::vector<std::thread> pool;
  std::atomic<int> failed{0};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < calls; ++i) {
        // Sizes differ from call to call, as a host's answers do.
        const std::string sql = "SELECT heavy " + std::to_string(1 + (t + i) % 3);
        char* a = zelk_core_query(conn.c_str(), nullptr, sql.c_str(), 100000, 60);
        if (!a || !strstr(a, "\"ok\":true")) failed.fetch_add(1);
        if (how == Release::zelk_core_free) {
          zelk_core_free(a);
        } else {
          free(a);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  return failed.load();
}

// The heavy phase in this process, on a test server process of its own: prints the resident
// memory and malloc's bytes in use before and after. `label` says how answers were released.
int heavy_phase(Release how, const char* label) {
  char dir[] = "/tmp/zelk-heavy.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string scenario = write_heavy_scenario(dir);
  pid_t pid = -1;
  const uint16_t port = start_server_process(&pid, scenario.c_str());
  int status = 1;
  if (port != 0) {
    const int threads = 64;
    const double rss_before = resident_mb(), used_before = in_use_mb();
    const int failed = heavy_answers(port, threads, 6, how);
    const double rss_after = resident_mb(), used_after = in_use_mb();
    malloc_trim(0);
    printf("heavy answers (1.6 to 5 MB) from %d threads, %s: resident %.0f MB before, %.0f MB "
           "after (%.0f MB after malloc_trim); malloc in use %.1f MB before, %.1f MB after%s\n",
           threads, label, rss_before, rss_after, resident_mb(), used_before, used_after,
           failed ? " (some calls failed)" : "");
    status = failed ? 1 : 0;
  } else {
    fprintf(stderr, "concurrency_bench: the heavy answers' server did not start\n");
  }
  if (pid > 0) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  unlink(scenario.c_str());
  rmdir(dir);
  return status;
}

// Runs this program again as `--heavy=<mode>`, with `setting` (NAME=value, or null) added to
// its environment: malloc's thresholds move for good once raised, so each way of releasing
// answers is measured in a fresh process.
void heavy_in_fresh_process(const char* mode, const char* setting) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setting) putenv(const_cast<char*>(setting));
    const std::string arg = std::string("--heavy=") + mode;
    execl("/proc/self/exe", "concurrency_bench", arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid > 0) waitpid(pid, nullptr, 0);
}

// What a host keeps after the heavy answers: released as the library asks, released with
// free() (glibc then raises its mmap threshold and the threads' arenas keep the pages), and
// with free() under the host's own malloc setting.
void report_resident_memory() {
  heavy_in_fresh_process("zelk_core_free", nullptr);
  heavy_in_fresh_process("free", nullptr);
  static char fixed_threshold[] = "MALLOC_MMAP_THRESHOLD_=131072";
  heavy_in_fresh_process("free-fixed-threshold", fixed_threshold);
}

// The --heavy=<mode> run of heavy_in_fresh_process; -1 when argv holds none.
int heavy_mode(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--heavy=zelk_core_free") == 0) {
      return heavy_phase(Release::zelk_core_free, "released with zelk_core_free");
    }
    if (strcmp(argv[i], "--heavy=free") == 0) {
      return heavy_phase(Release::plain_free, "released with free()");
    }
    if (strcmp(argv[i], "--heavy=free-fixed-threshold") == 0) {
      return heavy_phase(Release::plain_free,
                         "released with free(), host set MALLOC_MMAP_THRESHOLD_=131072");
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = heavy_mode(argc, argv); status >= 0) return status;
  bool in_process = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--in-process") == 0) {
      in_process = true;
      memmove(argv + i, argv + i + 1, sizeof(char*) * size_t(argc - i));
      --argc;
      break;
    }
  }
  pid_t server_pid = -1;
  if (in_process) {
    g_server = std::make_unique<zts::Server>(zts::Scenario::FromJsonFile(ZELK_DEMO_SCENARIO));
    g_env.port = g_server->Start(0);
  } else {
    g_env.port = start_server_process(&server_pid);
    if (g_env.port == 0) {
      fprintf(stderr, "concurrency_bench: the test server did not start\n");
      if (server_pid > 0) kill(server_pid, SIGKILL);
      return 1;
    }
  }
  printf("test server: %s\n", in_process ? "in this process" : "a process of its own");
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
    const double x = reporter.rates[16] / reporter.rates[1];
    printf("goal: 16 threads: %.1f x one thread's calls/s (at least 8): %s\n", x,
           x >= 8 ? "met" : "NOT MET");
  }
  printf("calls whose answer was not their own: %d\n", g_faults.load());
  g_server.reset();
  report_resident_memory();
  if (server_pid > 0) {
    kill(server_pid, SIGTERM);
    waitpid(server_pid, nullptr, 0);
  }
  benchmark::Shutdown();
  return g_faults.load() == 0 ? 0 : 1;
}
