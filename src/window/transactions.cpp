// What a closing session leaves behind: the transactions a script opened and did not end. The
// server rolls them back when the session closes; these statements do it first and count them,
// so that no answer says work was done that the server then undid.
#include "window/window.h"

#include <cstdlib>
#include <cstring>

const char kLeftOpenText[] =
    "the script left %d open transaction(s); they were rolled back when its session closed";
const char kTranCountUnknownText[] = "could not read the open transaction count";

namespace {

constexpr char kTranCountQuery[] = "SELECT @@TRANCOUNT";
constexpr char kTranCountAndDatabase[] = "SELECT @@TRANCOUNT, DB_NAME()";
constexpr char kRollBackIfOpen[] = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";
constexpr char kRollBack[] = "ROLLBACK TRANSACTION";

// The count, or -1 when it could not be read (the session is dead, or the statement failed).
int read_tran_count(DBPROCESS* dbproc) {
  if (!dbproc || DBDEAD(dbproc)) return -1;
  char value[32] = {0};
  if (sx_scalar(dbproc, kTranCountQuery, value, sizeof value) != 0) return -1;
  return atoi(value);
}

}  // namespace

int sx_roll_back_left_open(DBPROCESS* dbproc) {
  // A dead session has lost its transactions already, and its batch said it failed.
  if (!dbproc || DBDEAD(dbproc)) return 0;
  // A cancelled script's work is undone too.
  sx_cancel_pause pause;
  const int open = read_tran_count(dbproc);
  if (open > 0) sx_exec_simple(dbproc, kRollBackIfOpen);  // failed: the close undoes it anyway
  return open;
}

int sx_window_roll_back(DBPROCESS* dbproc) {
  sx_cancel_pause pause;
  const int open = read_tran_count(dbproc);
  if (open > 0) sx_exec_simple(dbproc, kRollBack);
  return open;
}

int sx_window_state(DBPROCESS* dbproc, int* open_transactions, char* database, size_t cap) {
  if (!dbproc || DBDEAD(dbproc)) return -1;
  sx_cancel_pause pause;
  if (sx_send(dbproc, kTranCountAndDatabase) != 0) return -1;
  int rc = -1;
  for (;;) {
    const int r = sx_next_result(dbproc);
    if (r <= 0) break;
    if (dbnumcols(dbproc) < 2) continue;
    if (sx_next_row(dbproc) > 0) {
      char count[32] = {0};
      int is_null = 0;
      if (sx_cell(dbproc, 1, count, sizeof count, &is_null) == 0 &&
          sx_cell(dbproc, 2, database, cap, &is_null) == 0) {
        *open_transactions = atoi(count);
        rc = 0;
      }
    }
    if (sx_skip_results(dbproc) < 0) rc = -1;
    break;
  }
  dbfreebuf(dbproc);
  return rc;
}
