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

namespace {

void* plain_malloc(void*, size_t size) { return malloc(size); }
void* plain_realloc(void*, void* ptr, size_t, size_t size) { return realloc(ptr, size); }
void plain_free(void*, void* ptr) { zk_release(ptr); }

const yyjson_alc kPlainAlc = {plain_malloc, plain_realloc, plain_free, nullptr};

}  // namespace

const yyjson_alc* zk_plain_alc() { return &kPlainAlc; }

void zk_release(void* p) {
  if (!p) return;
  if (malloc_usable_size(p) >= ZK_RELEASE_SHRINK_FROM) {
    // Shrinking never fails in glibc; should another allocator refuse, p is freed as it is.
    if (void* q = realloc(p, 1)) p = q;
  }
  free(p);
}
