// What a host gets back after big answers: an answer released with zelk_core_free, and the
// record of a thread that made a call and ended, leave malloc's mmap threshold down, so the
// next big answer is a mapping again and goes back to the system whole when released.
#include <thread>

#include "../common/malloc_probe.h"
#include "e2e_fixture.h"

using namespace e2e;
using testing_common::malloc_maps;

namespace {

class MemoryReturnTest : public ServerTest {
 protected:
  void SetUp() override {
    if (!testing_common::malloc_threshold_is_dynamic()) GTEST_SKIP() << "malloc's threshold is fixed here";
    Serve();
    // Some 1.5 MB of answer.
    Respond("SELECT big", {result({{"id", "int"}, {"name", "nvarchar(60)"}},
                                  {{"1", std::string(50, 'n')}}, 20000)});
  }
  char* Big() { return zelk_core_query(Conn().c_str(), nullptr, "SELECT big", 20000, 0); }
};

TEST_F(MemoryReturnTest, BigAnswersReleasedWithZelkCoreFree) {
  size_t size = 0;
  for (int i = 0; i < 3; ++i) {
    char* a = Big();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(strstr(a, "\"ok\":true"), nullptr) << std::string(a).substr(0, 300);
    size = strlen(a) + 1;
    ASSERT_GT(size, size_t(1) << 20);
    zelk_core_free(a);
    EXPECT_TRUE(malloc_maps(size)) << "after answer " << i;
  }
}

// A host that frees a big answer with free() raises the threshold past it, as glibc does for
// any mapped block: the probe tells the two apart (in a child process: the change lasts).
TEST_F(MemoryReturnTest, BigAnswerFreedByTheHostRaisesTheThreshold) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        char* a = Big();
        const size_t size = a ? strlen(a) + 1 : 0;
        free(a);
        _exit(size > (size_t(1) << 20) && !malloc_maps(size) ? 3 : 0);
      },
      testing::ExitedWithCode(3), "");
}

TEST_F(MemoryReturnTest, ThreadsThatEndReleaseTheirRecord) {
  for (int i = 0; i < 4; ++i) {
    std::thread t([&] { zelk_core_free(zelk_core_query(Conn().c_str(), nullptr, "SELECT nothing", 0, 0)); });
    t.join();
  }
  EXPECT_TRUE(malloc_maps(sizeof(zk_capture)));
  zelk_core_free(Big());
  EXPECT_TRUE(malloc_maps(sizeof(zk_capture)));
}

// The document read from a big ops_json (the host's edits) is released the same way.
TEST_F(MemoryReturnTest, BigEditsReadFromTheHost) {
  std::string ops = "[";
  for (int i = 0; i < 100000; ++i) ops += i ? ",1" : "1";
  ops += "]";
  zelk_core_free(zelk_core_editgrid_apply(Conn().c_str(), nullptr, nullptr, "t", ops.c_str(), 1));
  EXPECT_TRUE(malloc_maps(size_t(256) << 10));
}

}  // namespace
