// zk_seterr("%s", input) then zk_err_json: whatever the text, the answer is strict JSON, an object
// of exactly "ok" (false) then "error" (a string), and the error is the text cut between
// characters (its bytes that are not valid UTF-8 shown as '?').
#include <cstdlib>
#include <cstring>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

struct answer {
  char* text;
  yyjson_doc* doc = nullptr;
  ~answer() {
    yyjson_doc_free(doc);
    free(text);
  }
};

int check_error(const std::string& text, const std::string& error) {
  if (text.empty()) return error == "unknown error" ? 0 : broken("empty text: not \"unknown error\"");
  if (error.size() > ZK_ERR_CAP - 1) return broken("error longer than its capacity");
  if (utf8_valid(text)) {
    return error == text.substr(0, utf8_cut(text, ZK_ERR_CAP - 1)) ? 0 : broken("error text changed");
  }
  if (error.size() > text.size()) return broken("error longer than the text");
  for (size_t i = 0; i < error.size(); ++i) {
    if (error[i] != text[i] && error[i] != '?') return broken("error byte neither kept nor '?'");
  }
  return 0;
}

}  // namespace

int zelk_fuzz_envelope(const uint8_t* data, size_t size) {
  const std::string text = as_text(data, size);
  zk_reset();
  zk_seterr("%s", text.c_str());
  answer a{zk_err_json()};
  zk_reset();
  if (!a.text) return broken("no answer");

  a.doc = yyjson_read(a.text, strlen(a.text), 0);
  yyjson_val* root = yyjson_doc_get_root(a.doc);
  if (!yyjson_is_obj(root)) return broken("answer is not a strict JSON object");
  if (yyjson_obj_size(root) != 2) return broken("answer does not hold exactly two members");
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  yyjson_val* first_key = yyjson_obj_iter_next(&it);
  yyjson_val* second_key = yyjson_obj_iter_next(&it);
  yyjson_val* first = yyjson_obj_iter_get_val(first_key);
  yyjson_val* second = yyjson_obj_iter_get_val(second_key);
  if (!yyjson_equals_str(first_key, "ok") || !yyjson_is_false(first)) {
    return broken("first member is not \"ok\": false");
  }
  if (!yyjson_equals_str(second_key, "error") || !yyjson_is_str(second)) {
    return broken("second member is not \"error\": a string");
  }
  return check_error(text, std::string(yyjson_get_str(second), yyjson_get_len(second)));
}
