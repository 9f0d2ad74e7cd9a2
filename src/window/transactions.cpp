// A query window's transactions and database: what its closing rolls back and counts (so that no
// answer says work was done that the server then undid), and the state each run reports.
#include "window/window.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char kTranCountAndDatabase[] = "SELECT @@TRANCOUNT, DB_NAME()";
constexpr char kRollBack[] = "ROLLBACK TRANSACTION";

}  // namespace

int zk_window_roll_back(DBPROCESS* dbproc) {
  zk_cancel_pause pause;
  const int open = zk_query_tran_count(dbproc);
  if (open > 0) zk_exec_simple(dbproc, kRollBack);
  return open;
}

int zk_window_state(DBPROCESS* dbproc, int* open_transactions, char* database, size_t cap) {
  if (!dbproc || DBDEAD(dbproc)) return -1;
  zk_cancel_pause pause;
  const int found = zk_open_result(dbproc, kTranCountAndDatabase);
  if (found < 0) return -1;
  int rc = -1;
  if (found > 0 && dbnumcols(dbproc) >= 2 && zk_next_row(dbproc) > 0) {
    char count[32] = {0};
    int is_null = 0;
    if (zk_cell(dbproc, 1, count, sizeof count, &is_null) == 0 &&
        zk_cell(dbproc, 2, database, cap, &is_null) == 0) {
      *open_transactions = atoi(count);
      rc = 0;
    }
  }
  return zk_close_result(dbproc, rc);
}
