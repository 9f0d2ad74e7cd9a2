// Answers: the allocator of answer documents, the error envelope and the writing of a finished
// document. Written texts come from a malloc-compatible allocator, so the host frees them with
// free() through zelk_core_free.
#include "common/common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

const char kFallbackAnswer[] = "{\"ok\":false,\"error\":\"json allocation failed\"}";
const char kOutOfMemory[] = "out of memory";
const char kNotUtf8Answer[] = "answer holds text that is not valid UTF-8";

namespace {

void* std_malloc(void*, size_t size) { return malloc(size); }
void* std_realloc(void*, void* ptr, size_t, size_t size) { return realloc(ptr, size); }
void std_free(void*, void* ptr) { sx_release(ptr); }

const yyjson_alc kStdAlc = {std_malloc, std_realloc, std_free, nullptr};
std::atomic<const yyjson_alc*> g_alc{&kStdAlc};

char* fallback_copy() { return sx_strdup(kFallbackAnswer); }

yyjson_mut_doc* new_object_doc() {
  yyjson_mut_doc* doc = yyjson_mut_doc_new(sx_alc());
  yyjson_mut_val* root = doc ? yyjson_mut_obj(doc) : nullptr;
  if (!root) {
    yyjson_mut_doc_free(doc);
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc, root);
  return doc;
}

}  // namespace

const yyjson_alc* sx_alc() { return g_alc.load(std::memory_order_relaxed); }

void sx_set_alc(const yyjson_alc* alc) {
  g_alc.store(alc ? alc : &kStdAlc, std::memory_order_relaxed);
}

yyjson_mut_doc* sx_new_doc() {
  yyjson_mut_doc* doc = new_object_doc();
  if (!doc) sx_set_out_of_memory();
  return doc;
}

char* sx_err_json() {
  // Made without touching the error text: the envelope reports it, not its own failure.
  sx_doc_guard doc(new_object_doc());
  sx_refine_err_from_msg();  // also when the document could not be made
  if (!doc.d) return fallback_copy();
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc.d);
  // An error text may quote outside input that is not valid UTF-8; the writer would refuse
  // the whole envelope, so such bytes are shown as '?'.
  sx_utf8_scrub(sx_cap()->error);
  const char* text = sx_err();
  if (!text[0]) text = "unknown error";
  if (!yyjson_mut_obj_add_bool(doc.d, root, "ok", false) ||
      !yyjson_mut_obj_add_strcpy(doc.d, root, "error", text)) {
    return fallback_copy();
  }
  char* out = yyjson_mut_write_opts(doc.d, 0, sx_alc(), nullptr, nullptr);
  return out ? out : fallback_copy();
}

void sx_set_out_of_memory() { sx_seterr("%s", kOutOfMemory); }

char* sx_out_of_memory_json() {
  sx_set_out_of_memory();
  return sx_err_json();
}

bool sx_add_error(yyjson_mut_doc* doc, yyjson_mut_val* obj, const char* error) {
  return error ? yyjson_mut_obj_add_strcpy(doc, obj, "error", error)
               : yyjson_mut_obj_add_null(doc, obj, "error");
}

char* sx_finish_doc(yyjson_mut_doc* doc) {
  if (!doc) return sx_err_json();
  yyjson_write_err err{};
  char* out = yyjson_mut_write_opts(doc, 0, sx_alc(), nullptr, &err);
  yyjson_mut_doc_free(doc);
  if (out) return out;
  sx_set_write_error(&err);
  return sx_err_json();
}

void sx_set_write_error(const yyjson_write_err* err) {
  if (err->code == YYJSON_WRITE_ERROR_INVALID_STRING) {
    sx_seterr("%s", kNotUtf8Answer);
  } else if (err->code == YYJSON_WRITE_ERROR_MEMORY_ALLOCATION) {
    sx_set_out_of_memory();
  }
}
