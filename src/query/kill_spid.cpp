#include "zelk_internal.h"

// Not built yet: answers the error envelope "not implemented".
char* sx_impl_kill_spid(const char*, int) { return sx_not_implemented(); }
