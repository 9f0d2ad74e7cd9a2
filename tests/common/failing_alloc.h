// The tests' one failing allocator for answer documents: it fails its Nth allocation (counting
// from 0; -1 never), or every one from the Nth on, and counts the blocks it still holds.
#pragma once

#include <yyjson.h>

#include <cstdlib>

#include "exec/exec.h"

namespace testing_common {

struct FailingAlc {
  long countdown;
  bool stays_short;  // memory stays short once the Nth has failed
  long live = 0;
  bool failed = false;  // some allocation failed
  yyjson_alc alc{};

  explicit FailingAlc(long fail_at, bool keep_failing = false)
      : countdown(fail_at), stays_short(keep_failing) {
    alc = {do_malloc, do_realloc, do_free, this};
  }
  FailingAlc(const FailingAlc&) = delete;
  FailingAlc& operator=(const FailingAlc&) = delete;

  bool fail_now() {
    if (failed && stays_short) return true;
    if (countdown < 0 || countdown-- != 0) return false;
    failed = true;
    return true;
  }
  static void* do_malloc(void* ctx, size_t size) {
    auto* self = static_cast<FailingAlc*>(ctx);
    if (self->fail_now()) return nullptr;
    void* p = malloc(size);
    if (p) ++self->live;
    return p;
  }
  static void* do_realloc(void* ctx, void* ptr, size_t, size_t size) {
    auto* self = static_cast<FailingAlc*>(ctx);
    if (self->fail_now()) return nullptr;
    void* p = realloc(ptr, size);
    if (p && !ptr) ++self->live;
    return p;
  }
  static void do_free(void* ctx, void* ptr) {
    if (ptr) --static_cast<FailingAlc*>(ctx)->live;
    free(ptr);
  }
};

// Answers use `a` until the scope ends.
struct AlcScope {
  explicit AlcScope(const yyjson_alc* a) { zk_set_alc(a); }
  ~AlcScope() { zk_set_alc(nullptr); }
  AlcScope(const AlcScope&) = delete;
  AlcScope& operator=(const AlcScope&) = delete;
};

}  // namespace testing_common
