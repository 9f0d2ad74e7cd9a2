// The events of a stream, written straight into one reused buffer and handed to the sink.
#include "stream/stream.h"

#include <cstring>

const char zk_stream_stopped_by_host_text[] = "stopped by the host";

namespace {

// A name the server gave beside a message, or null when it gave none.
void put_name(zk_json_out* o, const char* s) {
  if (s[0]) zk_out_text(o, s);
  else zk_out_json(o, "null");
}

}  // namespace

void zk_stream_init(zk_stream* s, zelk_core_sink sink, void* context) {
  s->sink = sink;
  s->context = context;
  zk_out_init(&s->out);
  s->stopped = false;
  s->failed = false;
  s->msg_index = 0;
  s->batch = 0;
  s->start_line = 1;
  s->batches = 0;
  s->rows = 0;
  s->page_open = false;
  s->page_rows = 0;
}

void zk_stream_free(zk_stream* s) { zk_out_free(&s->out); }

bool zk_stream_emit(zk_stream* s) {
  if (s->stopped || s->failed) return false;
  if (s->out.oom || s->out.invalid) {
    // An event with a value left out is never sent: the call ends with the reason.
    s->failed = true;
    zk_seterr("%s", s->out.oom ? zk_out_of_memory_text : zk_not_utf8_text);
    return false;
  }
  const int stop = s->sink(s->context, s->out.buf, s->out.len);
  s->out.len = 0;
  if (stop != 0) {
    s->stopped = true;
    zk_seterr("%s", zk_stream_stopped_by_host_text);
    return false;
  }
  return true;
}

bool zk_stream_messages(zk_stream* s) {
  zk_capture* cap = zk_cap();
  for (; s->msg_index < cap->msg_count; ++s->msg_index) {
    const zk_msg* m = &cap->msgs[s->msg_index];
    zk_json_out* o = &s->out;
    zk_out_json(o, "{\"event\":\"message\",\"batch\":");
    zk_out_int(o, s->batch);
    zk_out_json(o, ",\"type\":");
    zk_out_text(o, m->type);
    zk_out_json(o, ",\"rows_affected\":");
    zk_out_int(o, m->rows_affected);
    zk_out_json(o, ",\"line\":");
    zk_out_int(o, m->line);
    zk_out_json(o, ",\"number\":");
    zk_out_int(o, m->number);
    zk_out_json(o, ",\"severity\":");
    zk_out_int(o, m->severity);
    zk_out_json(o, ",\"state\":");
    zk_out_int(o, m->state);
    zk_out_json(o, ",\"text\":");
    zk_out_text(o, m->text);
    zk_out_json(o, ",\"script_line\":");
    if (m->line > 0) zk_out_int(o, int64_t(s->start_line) + m->line - 1);
    else zk_out_json(o, "null");
    zk_out_json(o, ",\"server\":");
    put_name(o, m->server);
    zk_out_json(o, ",\"procedure\":");
    put_name(o, m->procedure);
    zk_out_char(o, '}');
    if (!zk_stream_emit(s)) return false;
  }
  // Sent messages need no keeping: the record's room goes to the next ones, so a long
  // stream's later messages are never lost to its earlier ones.
  if (cap->msg_count >= ZK_MAX_MSGS / 2) cap->msg_count = cap->info_count = s->msg_index = 0;
  return true;
}

bool zk_stream_flush_page(zk_stream* s) {
  if (!s->page_open) return true;
  zk_out_json(&s->out, "]}");
  s->page_open = false;
  s->page_rows = 0;
  return zk_stream_emit(s);
}

namespace {

// Inside db-lib's message handler: the sink's stop takes effect when db-lib returns to the walk.
void on_message(void* context) {
  auto* s = static_cast<zk_stream*>(context);
  if (s->stopped || s->failed) return;
  if (zk_stream_flush_page(s)) zk_stream_messages(s);
}

// While db-lib waits for a silent server: the rows held so far go out, so that a result's last
// rows do not wait for what the server sends after them.
void on_wait(void* context) {
  auto* s = static_cast<zk_stream*>(context);
  if (!s->stopped && !s->failed) zk_stream_flush_page(s);
}

}  // namespace

zk_stream_listening::zk_stream_listening(zk_stream* s) {
  zk_set_msg_listener(on_message, s);
  zk_set_wait_listener(on_wait, s);
}
zk_stream_listening::~zk_stream_listening() {
  zk_set_msg_listener(nullptr, nullptr);
  zk_set_wait_listener(nullptr, nullptr);
}

bool zk_stream_answer(yyjson_mut_doc* doc, const zk_stream* s, int spid, int64_t elapsed_ms,
                      const char* error) {
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  return yyjson_mut_obj_add_bool(doc, root, "ok", !error) &&
         yyjson_mut_obj_add_int(doc, root, "spid", spid) &&
         yyjson_mut_obj_add_int(doc, root, "elapsed_ms", elapsed_ms) &&
         yyjson_mut_obj_add_int(doc, root, "batches", s->batches) &&
         yyjson_mut_obj_add_int(doc, root, "rows", s->rows) &&
         zk_add_error(doc, root, error);
}
