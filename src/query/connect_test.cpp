#include "zelk_internal.h"

// Not built yet: answers the error envelope "not implemented".
char* sx_impl_connect_test(const char*, int, const char*, const char*, const char*, int, int) { return sx_not_implemented(); }
