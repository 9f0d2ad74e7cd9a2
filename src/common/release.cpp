// Giving big blocks back to the system. glibc serves a block of its mmap threshold or more
// (128 KiB at the start) as a mapping of its own, and free() of such a block raises the
// threshold to the block's size (up to 32 MiB, the trim threshold to twice that): from then on
// blocks of that size are carved from the calling threads' arenas, and each arena keeps the
// pages of its largest freed block. Shrinking the mapping to its last page first (realloc of a
// mapped block is an mremap) and freeing that page leaves the threshold where it was, so the
// next big block is a mapping again and goes back whole when it is released.
#include "common/common.h"

#include <malloc.h>

#include <cstdlib>

void sx_release(void* p) {
  if (!p) return;
  if (malloc_usable_size(p) >= SX_RELEASE_SHRINK_FROM) {
    // Shrinking never fails in glibc; should another allocator refuse, p is freed as it is.
    if (void* q = realloc(p, 1)) p = q;
  }
  free(p);
}
