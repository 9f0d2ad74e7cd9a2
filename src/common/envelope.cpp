// Answers: the allocator of answer documents, the error envelope and the writing of a finished
// document. Written texts come from a malloc-compatible allocator, so the host frees them with
// free() through zelk_core_free.
#include "common/common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

const char zk_fallback_answer[] = "{\"ok\":false,\"error\":\"json allocation failed\"}";
const char zk_out_of_memory_text[] = "out of memory";
const char zk_not_utf8_text[] = "answer holds text that is not valid UTF-8";

namespace {

// The allocator set by a test; null: the plain one (malloc, with big blocks released).
std::atomic<const yyjson_alc*> g_alc{nullptr};

char* fallback_copy() { return zk_strdup(zk_fallback_answer); }

yyjson_mut_doc* new_object_doc() {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(zk_alc());
  yyjson_mut_val* root = doc ? yyjson_mut_obj(doc) : nullptr;
  if (!root) {
    yyjson_mut_doc_free(doc);
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc, root);
  return doc;
}

}  // namespace

const yyjson_alc* zk_alc() {
  const yyjson_alc* alc = g_alc.load(std::memory_order_relaxed);
  return alc ? alc : zk_plain_alc();
}

void zk_set_alc(const yyjson_alc* alc) { g_alc.store(alc, std::memory_order_relaxed); }

yyjson_mut_doc* zk_new_doc() {
  yyjson_mut_doc* doc = new_object_doc();
  if (!doc) zk_set_out_of_memory();
  return doc;
}

char* zk_err_json() {
  // Made without touching the error text: the envelope reports it, not its own failure.
  zk_doc_guard doc(new_object_doc());
  zk_refine_err_from_msg();  // also when the document could not be made
  if (!doc.d) return fallback_copy();
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
  // An error text may quote outside input that is not valid UTF-8; the writer would refuse
  // the whole envelope, so such bytes are shown as '?'.
  zk_utf8_scrub(zk_cap()->error);
  const char* text = zk_err();
  if (!text[0]) text = "unknown error";
  if (!yyjson_mut_obj_add_bool(doc.d, root, "ok", false) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "error", text)) {
    return fallback_copy();
  }
  char* out = yyjson_mut_write_opts(doc.d, 0, zk_alc(), nullptr, nullptr);
  return out ? out : fallback_copy();
}

void zk_set_out_of_memory() { zk_seterr("%s", zk_out_of_memory_text); }

char* zk_out_of_memory_json() {
  zk_set_out_of_memory();
  return zk_err_json();
}

bool zk_add_error(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* error) {
  return error ? yyjson_mut_obj_add_strcpy(doc, obj, "error", error)
               : yyjson_mut_obj_add_null(doc, obj, "error");
}

char* zk_finish_doc(yyjson_mut_doc* doc) {
  if (!doc) return zk_err_json();
  yyjson_write_err err{};
  char* out = yyjson_mut_write_opts(doc, 0, zk_alc(), nullptr, &err);
  yyjson_mut_doc_free(doc);
  if (out) return out;
  zk_set_write_error(&err);
  return zk_err_json();
}

void zk_set_write_error(const yyjson_write_err* err) {
  if (err->code == YYJSON_WRITE_ERROR_INVALID_STRING) {
    zk_seterr("%s", zk_not_utf8_text);
  } else if (err->code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION) {
    zk_set_out_of_memory();
  }
}
