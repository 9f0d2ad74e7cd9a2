// The cancel's wake-up signal as a host sees it: chosen through ZELK_CANCEL_SIGNAL, installed
// on the first opening only where its handler is the default, and a host's own handler left
// alone (cancels then wait for db-lib's once-a-second poll, and still work). Each test needs a
// process in which the library has not been used yet: ctest runs each in a process of its own.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "e2e_fixture.h"

using namespace e2e;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

std::atomic<int> g_host_handler_calls{0};
extern "C" void host_handler(int) { ++g_host_handler_calls; }

bool handler_is(int sig, void (*h)(int)) {
  struct sigaction now {};
  sigaction(sig, nullptr, &now);
  return now.sa_handler == h;
}

class CancelSignal : public ServerTest {
 protected:
  void SetUp() override {
    if (zk_dbinit_done) GTEST_SKIP() << "needs a process that has not used the library yet";
    Serve();
    Respond("silent", {zts::Item::Hang()});
  }
  void TearDown() override { unsetenv("ZELK_CANCEL_SIGNAL"); }

  // Cancels a silent call 100 ms into its wait: how long the call took to answer after it.
  milliseconds CancelSilentCall(const std::string& id) {
    const std::string conn = Conn(",\"request_id\":\"" + id + "\"");
    auto f = std::async(std::launch::async, [conn] {
      return take(zelk_core_query(conn.c_str(), nullptr, "silent", 0, 30));
    });
    for (int i = 0; i < 400; ++i) {
      const auto j = Journal();
      if (!j.empty() && !j.back().batches.empty() && j.back().batches.back() == "silent") break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    std::this_thread::sleep_for(milliseconds(100));
    const auto t0 = steady_clock::now();
    EXPECT_EQ(take(zelk_core_cancel(id.c_str())), "{\"ok\":true,\"found\":true,\"error\":null}");
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string a = f.get();
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0);
    EXPECT_NE(a.find("\"error\":\"cancelled by request\""), std::string::npos) << a;
    return took;
  }
};

TEST_F(CancelSignal, DefaultIsRealTimeSignalFive) {
  ASSERT_EQ(zk_dbinit_once(), 0);
  EXPECT_EQ(zk_cancel_signal(), SIGRTMIN + 5);
  EXPECT_FALSE(handler_is(SIGRTMIN + 5, SIG_DFL));
  EXPECT_LT(CancelSilentCall("default"), milliseconds(500));
}

// A host that uses the signal itself keeps it: the library falls back to the poll, and the
// host's handler is never called by a cancel.
TEST_F(CancelSignal, HostsOwnHandlerIsLeftAlone) {
  struct sigaction sa {};
  sa.sa_handler = host_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGRTMIN + 5, &sa, nullptr), 0);
  ASSERT_EQ(zk_dbinit_once(), 0);
  EXPECT_EQ(zk_cancel_signal(), 0);
  EXPECT_TRUE(handler_is(SIGRTMIN + 5, host_handler));
  const milliseconds took = CancelSilentCall("host-handler");
  EXPECT_LT(took, milliseconds(1500));
  EXPECT_EQ(g_host_handler_calls, 0);
  ASSERT_TRUE(server_->WaitForClosed(1, milliseconds(3000)));
  EXPECT_EQ(Journal().back().attentions, 1);
  signal(SIGRTMIN + 5, SIG_DFL);
}

TEST_F(CancelSignal, VariableChoosesAnotherSignalOrNone) {
  const struct {
    const char* value;
    int offset;  // from SIGRTMIN; -1: none
  } cases[] = {{"RTMIN+3", 3}, {"none", -1}, {"banana", -1}, {"SIGKILL", -1}};
  // One value per process: the first opening chooses it for good.
  const char* which = getenv("ZELK_TEST_CASE");
  const int k = which ? atoi(which) : 0;
  ASSERT_LT(size_t(k), sizeof cases / sizeof cases[0]);
  setenv("ZELK_CANCEL_SIGNAL", cases[k].value, 1);
  ASSERT_EQ(zk_dbinit_once(), 0);
  EXPECT_EQ(zk_cancel_signal(), cases[k].offset < 0 ? 0 : SIGRTMIN + cases[k].offset);
  EXPECT_TRUE(handler_is(SIGRTMIN + 5, SIG_DFL));
  const milliseconds took = CancelSilentCall("chosen");
  if (cases[k].offset >= 0) {
    EXPECT_LT(took, milliseconds(500));
  }
}

}  // namespace
