// Whether glibc's malloc still maps a block of a given size: it does while its mmap threshold
// is below that size, and stops once a freed mapped block has raised the threshold past it.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdlib>

#include "common/common.h"

namespace testing_common {

// True when a block of `size` bytes comes as a mapping of its own (one more of mallinfo2's
// mapped blocks). The probe is released with zk_release, so probing moves nothing.
inline bool malloc_maps(size_t size) {
  const size_t before = mallinfo2().hblks;
  void* p = malloc(size);
  const bool mapped = p && mallinfo2().hblks == before + 1;
  zk_release(p);
  return mapped;
}

// The sanitizers bring their own allocator, and a host's MALLOC_MMAP_THRESHOLD_ fixes the
// threshold: the probe then has nothing to tell.
inline bool malloc_threshold_is_dynamic() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return false;
#else
  return !getenv("MALLOC_MMAP_THRESHOLD_") && !getenv("GLIBC_TUNABLES") && malloc_maps(256 << 10);
#endif
}

}  // namespace testing_common
