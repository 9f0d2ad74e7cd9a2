// The per-thread capture record. db-lib calls its handlers (src/exec/handlers.cpp) on the thread
// that made the failing call, so the record needs no lock.
#include "common/common.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Used only while a thread's own record cannot be allocated: the answers then still carry
// a text, though threads short of memory at the same moment may mix theirs.
zk_capture g_spare_cap;

// The record itself is on the heap: about 270 KB of thread-local storage would be paid by
// every thread of a host that links the library, and would keep small-stack threads from
// starting at all.
struct cap_holder {
  zk_capture* rec = nullptr;
  bool ended = false;  // the thread is ending: what it still records goes to the spare
  ~cap_holder() {
    if (rec != &g_spare_cap) zk_release(rec);  // some 450 KB: see release.cpp
    rec = &g_spare_cap;
    ended = true;
  }
};

thread_local cap_holder g_cap_holder;
thread_local int g_cap_ready = 0;

zk_capture* record() {
  cap_holder& h = g_cap_holder;
  if (h.ended) return &g_spare_cap;
  if (!h.rec || h.rec == &g_spare_cap) {
    auto* own = static_cast<zk_capture*>(calloc(1, sizeof(zk_capture)));
    if (own) {
      // Whatever the spare held for this thread carries over.
      if (h.rec) memcpy(own, h.rec, sizeof *own);
      h.rec = own;
    } else {
      h.rec = &g_spare_cap;
    }
  }
  return h.rec;
}

void set_error_v(const char* fmt, va_list ap) {
  zk_capture* c = zk_cap();
  // Formatted aside first: an argument may point into the record's own error text.
  char tmp[ZK_ERR_CAP];
  zk_text t;
  zk_text_init(&t, tmp, sizeof tmp);
  zk_text_vprintf(&t, fmt, ap);
  memcpy(c->error, tmp, t.len + 1);
  c->has_error = 1;
  c->error_dberr = 0;
}

}  // namespace

zk_capture* zk_cap() {
  if (!g_cap_ready) zk_reset();
  return record();
}

// zk_reset clears all but the entries: nothing may stand between them and msg_count.
static_assert(offsetof(zk_capture, msg_count) ==
              offsetof(zk_capture, msgs) + sizeof(zk_capture::msgs));

void zk_reset() {
  // Every call begins here. The message entries, nearly all of the record's size, are written
  // whole when added and read only below msg_count: the rest alone is cleared, not 270 KB.
  zk_capture* c = record();
  memset(c, 0, offsetof(zk_capture, msgs));
  memset(&c->msg_count, 0, sizeof(zk_capture) - offsetof(zk_capture, msg_count));
  g_cap_ready = 1;
}

void zk_seterr(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  set_error_v(fmt, ap);
  va_end(ap);
}

const char* zk_err() { return zk_cap()->error; }

const char* zk_err_msg() {
  zk_refine_err_from_msg();
  return zk_cap()->error;
}

namespace {

// The entry stored, or null when the record is full.
zk_msg* add_msg(const char* type, int number, int severity, int state, int line,
                int64_t rows_affected, const char* text) {
  zk_capture* c = zk_cap();
  const bool info = type == nullptr || strcmp(type, "error") != 0;
  if (c->msg_count >= ZK_MAX_MSGS || (info && c->info_count >= ZK_MAX_INFO_MSGS)) {
    ++c->msgs_dropped;
    return nullptr;
  }
  if (info) ++c->info_count;
  zk_msg* m = &c->msgs[c->msg_count++];
  zk_copy_text(m->type, sizeof m->type, type);
  m->number = number;
  m->severity = severity;
  m->state = state;
  m->line = line;
  m->rows_affected = rows_affected;
  zk_copy_text(m->text, sizeof m->text, text);
  m->server[0] = m->procedure[0] = '\0';
  return m;
}

}  // namespace

void zk_add_msg(const char* type, int number, int severity, int state, int line,
                int64_t rows_affected, const char* text) {
  add_msg(type, number, severity, state, line, rows_affected, text);
}

// A server message with the names db-lib hands over beside it.
void zk_add_server_msg(const char* type, DBINT msgno, int severity, int state, int line,
                       const char* text, const char* server, const char* procedure) {
  if (zk_msg* m = add_msg(type, static_cast<int>(msgno), severity, state, line, 0, text)) {
    zk_copy_text(m->server, sizeof m->server, server);
    zk_copy_text(m->procedure, sizeof m->procedure, procedure);
  }
}

// After a server error db-lib's generic error SYBESMSG ("check messages from the server")
// arrives last; the first server error's own words are what the user needs to see.
void zk_refine_err_from_msg() {
  if (!g_cap_ready) {
    zk_reset();
    return;
  }
  zk_capture* c = record();
  if (!c->has_error && !c->failed) return;
  if (c->error[0] && c->error_dberr != SYBESMSG) return;
  if (const zk_msg* m = zk_first_server_error(0)) {
    zk_seterr_server(m->text, m->number, m->severity, m->state, m->line);
  }
}

void zk_clear_error() {
  zk_capture* c = zk_cap();
  c->error[0] = '\0';
  c->has_error = 0;
}

void zk_seterr_server(const char* text, int number, int severity, int state, int line) {
  zk_seterr("%s (msg %d, severity %d, state %d, line %d)", text, number, severity, state, line);
}

const zk_msg* zk_first_server_error(int from) {
  const zk_capture* c = zk_cap();
  for (int i = from < 0 ? 0 : from; i < c->msg_count; ++i) {
    const zk_msg* m = &c->msgs[i];
    if (m->type[0] == 'e' && m->text[0]) return m;
  }
  return nullptr;
}
