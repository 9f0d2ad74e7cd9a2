#include "zelk_internal.h"
#include "zelk_core.h"

namespace {
const char g_version[] = ZELK_VERSION_TEXT;  // the project version CMake was given
}

extern "C" ZELK_API const char* zelk_core_version(void) { return g_version; }
