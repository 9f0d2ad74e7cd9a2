// lit_from_json: input byte 0 chooses how the JSON is read (bit 0: big numbers kept as text,
// as the grid apply reads), bytes 1-2 the buffer size (1..8200), the rest is the JSON text
// (none when it does not parse). In the grid's own 8,200 bytes a value is written exactly
// when it can be written whole, and its literal is one token that gives the value back; in
// any other size the same literal is written when it fits, else nothing is.
#include <vector>

#include "editgrid/editgrid.h"
#include "fuzz_entry.h"
#include "fuzz_sql.h"

using namespace zelk_fuzz;

namespace {

constexpr size_t kGuard = 8;
constexpr char kFill = '\x5A';

struct read_doc {
  yyjson_doc* d;
  ~read_doc() { yyjson_doc_free(d); }
};

bool guard_intact(const std::vector<char>& out, size_t size) {
  for (size_t i = size; i < out.size(); ++i) {
    if (out[i] != kFill) return false;
  }
  return true;
}

}  // namespace

int zelk_fuzz_literal(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const yyjson_read_flag flags = (data[0] & 1) ? YYJSON_READ_BIGNUM_AS_RAW : 0;
  const size_t out_size = 1 + ((static_cast<size_t>(data[1]) << 8) | data[2]) % EG_LITERAL_CAP;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  read_doc doc{yyjson_read(text.data(), text.size(), flags)};
  yyjson_val* v = yyjson_doc_get_root(doc.d);

  std::vector<char> full(EG_LITERAL_CAP + kGuard, kFill);
  const int rc = lit_from_json(v, full.data(), EG_LITERAL_CAP);
  if (!guard_intact(full, EG_LITERAL_CAP)) return broken("wrote past the literal's room");
  if (!memchr(full.data(), '\0', EG_LITERAL_CAP)) return broken("literal not terminated");
  const can_render want = renderable(v);
  if ((rc == 0 && want == can_render::no) || (rc != 0 && want == can_render::yes)) {
    return broken("written exactly when the value can be written whole: no");
  }
  const std::string literal = full.data();
  if (rc == 0) {
    std::vector<sql_token> t;
    if (const char* why = sql_tokens(literal, {"NULL"}, &t)) return broken(why);
    if (t.size() != 1 || !literal_matches(t[0], v)) return broken("literal does not give the value back");
  }

  std::vector<char> out(out_size + kGuard, kFill);
  const int small = lit_from_json(v, out.data(), out_size);
  if (!guard_intact(out, out_size)) return broken("wrote past the buffer");
  if (!memchr(out.data(), '\0', out_size)) return broken("buffer not terminated");
  if (small == 0) {
    if (rc != 0 || literal != out.data()) return broken("a smaller buffer holds another literal");
  } else if (rc == 0 && literal.size() + 1 <= out_size && out_size >= 8) {
    return broken("refused a literal that fits");
  }
  return 0;
}
