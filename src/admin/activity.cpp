#include "zelk_internal.h"

// Not built yet: answers the error envelope "not implemented".
char* sx_impl_activity(const char*, const char*) { return sx_not_implemented(); }
