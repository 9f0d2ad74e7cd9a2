// What a closing session leaves behind: the transactions a script opened and did not end. The
// server rolls them back when the session closes; these statements do it first and count them,
// so that no answer says work was done that the server then undid.
#include "query/query.h"

#include <cstdlib>

const char zk_query_left_open_text[] =
    "the script left %d open transaction(s); they were rolled back when its session closed";
const char zk_query_tran_count_unknown_text[] = "could not read the open transaction count";

namespace {

constexpr char kTranCountQuery[] = "SELECT @@TRANCOUNT";
constexpr char kRollBackIfOpen[] = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION";

}  // namespace

int zk_query_tran_count(DBPROCESS* dbproc) {
  if (!dbproc || DBDEAD(dbproc)) return -1;
  char value[32] = {0};
  if (zk_scalar(dbproc, kTranCountQuery, value, sizeof value) != 0) return -1;
  return atoi(value);
}

int zk_query_roll_back_left_open(DBPROCESS* dbproc) {
  // A dead session has lost its transactions already, and its batch said it failed.
  if (!dbproc || DBDEAD(dbproc)) return 0;
  // A cancelled script's work is undone too.
  zk_cancel_pause pause;
  const int open = zk_query_tran_count(dbproc);
  if (open > 0) zk_exec_simple(dbproc, kRollBackIfOpen);  // failed: the close undoes it anyway
  return open;
}
