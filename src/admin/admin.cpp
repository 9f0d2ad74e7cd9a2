#include "zelk_internal.h"

// Not built yet: answers the error envelope "not implemented".
char* sx_impl_admin(const char*, const char*, const char*, const char*) { return sx_not_implemented(); }
