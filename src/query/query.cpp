#include "zelk_internal.h"

// Not built yet: answers the error envelope "not implemented".
char* sx_impl_query(const char*, const char*, const char*, int, int) { return sx_not_implemented(); }
