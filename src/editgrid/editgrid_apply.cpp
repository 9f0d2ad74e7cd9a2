// The grid apply: every edit becomes one statement, all of them are built before any is sent,
// and they run in one transaction: all reach the table, or none does.
#include "editgrid/editgrid.h"
#include "commands.h"

namespace {

constexpr char kDefaultSchema[] = ZK_DEFAULT_SCHEMA;
constexpr char kNoKeyFmt[] = "table %s.%s has no primary key \xE2\x80\x94 edits refused";
// Counts of changed rows are what tells an edit that found its row from one that did not.
constexpr char kNoCountOff[] = "SET NOCOUNT OFF";
constexpr char kBegin[] = "BEGIN TRANSACTION";
constexpr char kCommit[] = "COMMIT TRANSACTION";
constexpr char kRollback[] = "ROLLBACK TRANSACTION";

struct yyjson_doc_guard {
  yyjson_doc* d = nullptr;
  ~yyjson_doc_guard() { yyjson_doc_free(d); }
};

// The operations array: the root, or the first "ops" of a root object; null when neither
// holds a non-empty array.
yyjson_val* operations(yyjson_doc* doc) {
  yyjson_val* root = yyjson_doc_get_root(doc);
  if (yyjson_is_obj(root)) root = yyjson_obj_get(root, "ops");
  return yyjson_is_arr(root) && yyjson_arr_size(root) > 0 ? root : nullptr;
}

// The error text now, or the fallback when there is none.
void message_from_error(char* msg, size_t size, const char* fallback) {
  const char* e = zk_err_msg();
  zk_copy_text(msg, size, e[0] ? e : fallback);
}

// Runs the statements between BEGIN and COMMIT. Any failure, any statement that changed no
// row, and any keyed one (UPDATE, DELETE) that changed more than one, rolls everything back.
// Returns true when committed.
bool run_transaction(DBPROCESS* dbproc, const std::vector<std::string>& statements,
                     const std::vector<bool>& keyed, std::vector<int64_t>* counts, char* msg,
                     size_t msg_size) {
  zk_capture* cap = zk_cap();
  cap->failed = 0;
  // A text from before the transaction must not pass for the reason it failed.
  zk_clear_error();
  if (zk_exec_simple(dbproc, kNoCountOff) != 0) {
    message_from_error(msg, msg_size, "SET NOCOUNT OFF failed");
    return false;
  }
  bool ok = true;
  if (zk_exec_simple(dbproc, kBegin) != 0) {
    message_from_error(msg, msg_size, "BEGIN TRAN failed");
    ok = false;
  }
  for (size_t i = 0; ok && i < statements.size(); ++i) {
    const int n = int(i) + 1;
    if (zk_exec_simple(dbproc, statements[i].c_str()) != 0) {
      const char* e = zk_err_msg();
      zk_format_text(msg, msg_size, "statement %d failed: %s", n, e[0] ? e : "error");
      ok = false;
      break;
    }
    // -1: db-lib has no count for it, which is not a failure.
    const DBINT count = dbcount(dbproc);
    if (count == 0) {
      // The row was changed or deleted since it was loaded: the edit did not happen.
      zk_format_text(msg, msg_size, "statement %d changed no rows", n);
      ok = false;
      break;
    }
    if (count > 1 && keyed[i]) {
      // The key matched several rows (not unique in the data, or a collation that compares
      // the literal more loosely than the column): the edit reached rows the user never saw.
      zk_format_text(msg, msg_size, "statement %d changed %d rows, not 1", n, int(count));
      ok = false;
      break;
    }
    if (count > 0) (*counts)[i] = count;
  }
  if (ok && zk_exec_simple(dbproc, kCommit) != 0) {
    message_from_error(msg, msg_size, "COMMIT failed");
    ok = false;
  }
  if (!ok) {
    cap->failed = 0;
    const zk_cancel_pause rollback_even_when_cancelled;
    zk_exec_simple(dbproc, kRollback);
  }
  return ok;
}

}  // namespace

char* zk_impl_editgrid_apply(const char* conn_json, const char* database, const char* schema,
                             const char* table, const char* ops_json, int dry_run) {
  zk_conn conn;
  if (zk_conn_from_json(conn_json, &conn) != 0) return zk_err_json();
  if (!schema || !schema[0]) schema = kDefaultSchema;
  const char* db = zk_name_database(database, &conn);
  if (!db) return zk_err_json();

  // Every number stays the host's own digits: a double would round 1.00000000000000000001 to 1
  // and write 0.1 as 0.10000000000000001.
  yyjson_doc_guard ops_doc;
  ops_doc.d = yyjson_read_opts(const_cast<char*>(ops_json), strlen(ops_json),
                               YYJSON_READ_NUMBER_AS_RAW, zk_plain_alc(), nullptr);
  if (!ops_doc.d) {
    zk_seterr("ops_json is not valid JSON");
    return zk_err_json();
  }
  yyjson_val* ops = operations(ops_doc.d);
  if (!ops) {
    zk_seterr("ops_json must be a non-empty array of operations");
    return zk_err_json();
  }
  std::string full_name;
  if (zk_grid_qualified_name(db, schema, table, &full_name) != 0) return zk_err_json();

  zk_grid_columns cols;
  zk_grid_key key;
  zk_session_guard session(zk_grid_open_table(&conn, db, schema, table, &cols, &key));
  if (!session.p) return zk_err_json();
  if (key.empty()) {
    zk_seterr(kNoKeyFmt, schema, table);
    return zk_err_json();
  }

  // Every statement is built before the first is sent.
  const zk_grid_target target{&cols, &key, full_name.c_str()};
  std::vector<std::string> statements;
  std::vector<bool> keyed;  // per statement: an UPDATE or DELETE found by its key
  char msg[ZK_GRID_MSG_CAP] = "";
  yyjson_val* op;
  yyjson_arr_iter it = yyjson_arr_iter_with(ops);
  for (int n = 1; (op = yyjson_arr_iter_next(&it)); ++n) {
    std::string s;
    const zk_grid_build_outcome r = zk_grid_build_statement(&target, op, n, &s, msg, sizeof msg);
    if (r == ZK_GRID_CALL_FAILED) return zk_err_json();
    if (r == ZK_GRID_REFUSED) break;
    statements.push_back(std::move(s));
    keyed.push_back(!yyjson_equals_str(yyjson_obj_get(op, "op"), "insert"));
  }
  yyjson_doc_free(ops_doc.d);
  ops_doc.d = nullptr;

  bool ok = !msg[0];
  std::vector<int64_t> counts(statements.size(), 0);
  if (ok && !dry_run) {
    ok = run_transaction(session.p, statements, keyed, &counts, msg, sizeof msg);
  }
  session.close();

  int64_t rows = 0;
  if (ok) {
    for (int64_t c : counts) rows += c;
  }
  zk_doc_guard doc(zk_new_doc());
  if (!doc.d) return zk_err_json();
  yyjson_mut_doc* d = doc.d;
  yyjson_mut_val* root = yyjson_mut_doc_get_root(d);
  yyjson_mut_val* list = yyjson_mut_arr(d);
  bool built = list != nullptr;
  for (const std::string& s : statements) {
    built = built && yyjson_mut_arr_add_strncpy(d, list, s.data(), s.size());
  }
  if (!built || !yyjson_mut_obj_add_bool(d, root, "ok", ok) ||
      !yyjson_mut_obj_add_int(d, root, "rows_affected", rows) ||
      !yyjson_mut_obj_add_val(d, root, "statements", list) ||
      !yyjson_mut_obj_add_bool(d, root, "dry_run", dry_run != 0) ||
      !(ok ? yyjson_mut_obj_add_null(d, root, "error")
           : yyjson_mut_obj_add_strcpy(d, root, "error", msg[0] ? msg : "apply failed"))) {
    return zk_out_of_memory_json();
  }
  return zk_finish_doc(doc.release());
}
