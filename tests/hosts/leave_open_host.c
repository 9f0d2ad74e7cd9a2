/* A host that opens a query window, begins a transaction and ends without closing it: the
   library must roll the work back and close the session as the process ends.
   Usage: leave_open_host CONN_JSON. Exit status 0 when both calls answered ok. */
#include <stdio.h>
#include <string.h>

#include "zelk_core.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* opened = zelk_core_session_open(argv[1], NULL);
  const char* at = opened ? strstr(opened, "\"session\":\"") : NULL;
  char id[64] = {0};
  if (!at || sscanf(at, "\"session\":\"%63[^\"]", id) != 1) return 1;
  zelk_core_free(opened);
  char* begun = zelk_core_session_query(id, "BEGIN TRAN", 0, 0);
  const int ok = begun && strstr(begun, "\"open_transactions\":1,") != NULL;
  zelk_core_free(begun);
  return ok ? 0 : 1;
}
