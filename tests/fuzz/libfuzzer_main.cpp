// libFuzzer's driver for one entry point, named at compile time by ZELK_FUZZ_ENTRY.
#include <cstdlib>

#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ZELK_FUZZ_ENTRY(data, size) != 0) abort();
  return 0;
}
