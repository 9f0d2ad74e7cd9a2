#include <cstdio>

#include "zelk_core.h"

int main() {
  std::printf("zelk core %s\n", zelk_core_version());
  return 0;
}
