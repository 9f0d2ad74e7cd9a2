// zk_release: every block is freed, and a big one leaves malloc's mmap threshold where it was,
// so that the next block of its size is mapped again (and goes back whole when released).
#include <gtest/gtest.h>

#include <cstring>

#include "../common/malloc_probe.h"

namespace {

using testing_common::malloc_maps;

TEST(Release, FreesEveryBlockAndKeepsBigOnesMapped) {
  if (!testing_common::malloc_threshold_is_dynamic()) GTEST_SKIP() << "malloc's threshold is fixed here";
  zk_release(nullptr);
  const size_t in_use = mallinfo2().uordblks, mapped = mallinfo2().hblkhd;
  for (size_t size : {size_t(16), size_t(64) << 10, size_t(200) << 10, size_t(6) << 20,
                      size_t(24) << 20}) {
    void* p = malloc(size);
    ASSERT_NE(p, nullptr) << size;
    memset(p, 'x', size);  // resident, as an answer is
    zk_release(p);
    EXPECT_TRUE(malloc_maps(size) || size < ZK_RELEASE_SHRINK_FROM) << size;
  }
  EXPECT_EQ(mallinfo2().uordblks, in_use);
  EXPECT_EQ(mallinfo2().hblkhd, mapped);  // no mapping left behind
}

// The fault zk_release exists for, shown by the same probe: a plain free() of a big mapped
// block raises the threshold past it (in a child process: the change lasts).
TEST(Release, PlainFreeRaisesTheThreshold) {
  if (!testing_common::malloc_threshold_is_dynamic()) GTEST_SKIP() << "malloc's threshold is fixed here";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const size_t size = size_t(6) << 20;
        void* p = malloc(size);
        memset(p, 'x', size);
        asm volatile("" : : "r"(p) : "memory");  // kept: the compiler may drop a malloc/free pair
        free(p);
        _exit(malloc_maps(size) ? 0 : 3);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
