#include "zelk_internal.h"
#include "zelk_core.h"

namespace {
const char g_version[] = "1.0.0";
}

extern "C" ZELK_API const char* zelk_core_version(void) { return g_version; }
