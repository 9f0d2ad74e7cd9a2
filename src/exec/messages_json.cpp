// The server messages of the capture record as a "messages" array: the query's batches and
// the answers of statements run for their effect.
#include "exec/exec.h"

namespace {

// An empty name becomes JSON null rather than ""; a non-empty one is copied into the document,
// which then doesn't depend on the capture's buffer.
bool add_name_or_null(yyjson_mut_doc* doc, yyjson_mut_val* o, const char* key, const char* name) {
  return name[0] ? yyjson_mut_obj_add_strcpy(doc, o, key, name)
                 : yyjson_mut_obj_add_null(doc, o, key);
}

}  // namespace

bool zk_add_messages(yyjson_mut_doc* doc, yyjson_mut_val* target, const zk_capture* cap,
                     int* index, int start_line, bool informational) {
  // The cursor moves to the end before anything can fail, so messages skipped by a null target, a
  // filter or a failed build are not offered again.
  const int from = *index;
  *index = cap->msg_count;
  if (!target) return true;
  yyjson_mut_val* arr = yyjson_mut_arr(doc);
  if (!arr) return false;
  for (int i = from; i < cap->msg_count; ++i) {
    const zk_msg* m = &cap->msgs[i];
    if (informational && m->type[0] == 'e') continue;
    yyjson_mut_val* o = yyjson_mut_arr_add_obj(doc, arr);
    // The first failed add ends the build. Both line numbers count from 1: a start_line of 10 and
    // a message line of 3 give script_line 12, and null if either isn't positive.
    if (!o || !yyjson_mut_obj_add_strcpy(doc, o, "type", m->type) ||
        !yyjson_mut_obj_add_sint(doc, o, "rows_affected", m->rows_affected) ||
        !yyjson_mut_obj_add_sint(doc, o, "line", m->line) ||
        !yyjson_mut_obj_add_sint(doc, o, "number", m->number) ||
        !yyjson_mut_obj_add_sint(doc, o, "severity", m->severity) ||
        !yyjson_mut_obj_add_sint(doc, o, "state", m->state) ||
        !yyjson_mut_obj_add_strcpy(doc, o, "text", m->text) ||
        !(start_line > 0 && m->line > 0
              ? yyjson_mut_obj_add_sint(doc, o, "script_line", int64_t(start_line) + m->line - 1)
              : yyjson_mut_obj_add_null(doc, o, "script_line")) ||
        !add_name_or_null(doc, o, "server", m->server) ||
        !add_name_or_null(doc, o, "procedure", m->procedure)) {
      return false;
    }
  }
  // Attached last, so a failure above leaves target without a partial array; with no messages it
  // gets an empty one.
  return yyjson_mut_obj_add_val(doc, target, "messages", arr);
}
