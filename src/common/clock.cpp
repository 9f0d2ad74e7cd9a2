// Milliseconds for elapsed times: only differences of two readings mean anything.
#include "common/common.h"

#include <ctime>

int64_t zk_now_ms() {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  return static_cast<int64_t>(clock()) * 1000 / CLOCKS_PER_SEC;
}
