// zk_grid_literal_from_json: input byte 0 chooses how the JSON is read (bit 0: big numbers kept as
// text), bytes 1-2 the buffer size (1..8200), the rest is the JSON text (none when it does not
// parse). In the grid's own 8,200 bytes a value is written exactly when it can be written whole,
// and its literal is one token that gives the value back; in any other size the same literal is
// written when it fits, else nothing is. Bits 1-5 of byte 0, when not all zero, choose a
// declared type for zk_grid_literal_for_column too (every number then read as written, as the apply
// reads): it writes one token or a binary literal, or refuses, never past its buffer.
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

const char* const kTypes[] = {
    "int", "tinyint", "bigint", "decimal(12,2)", "numeric(38,38)", "money", "smallmoney",
    "float", "real", "bit", "date", "time(0)", "time(7)", "datetime", "smalldatetime",
    "datetime2(3)", "datetimeoffset(7)", "varbinary(4)", "binary(2)", "varbinary(max)",
    "uniqueidentifier", "nvarchar(3)", "varchar(max)", "char(2)", "xml", "sql_variant",
};

bool hex_literal(const std::string& s) {
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  return s.find_first_not_of("0123456789ABCDEFabcdef", 2) == std::string::npos;
}

const char* check_typed(unsigned pick, const std::string& text) {
  if (pick % 32 == 0) return nullptr;
  const char* type = kTypes[(pick % 32 - 1) % std::size(kTypes)];
  read_doc doc{yyjson_read(text.data(), text.size(), YYJSON_READ_NUMBER_AS_RAW)};
  yyjson_val* v = yyjson_doc_get_root(doc.d);
  std::vector<char> out(ZK_GRID_LITERAL_CAP + kGuard, kFill);
  const int rc = zk_grid_literal_for_column(v, type, out.data(), ZK_GRID_LITERAL_CAP);
  if (!guard_intact(out, ZK_GRID_LITERAL_CAP)) return "typed: wrote past the literal's room";
  if (!memchr(out.data(), '\0', ZK_GRID_LITERAL_CAP)) return "typed: literal not terminated";
  if (rc != 0 && rc != -1 && rc != -2) return "typed: an answer that is no outcome";
  if (rc != 0) return out[0] == '\0' ? nullptr : "typed: a refusal left a literal behind";
  const std::string literal = out.data();
  std::vector<sql_token> t;
  if (hex_literal(literal)) return nullptr;
  if (const char* why = sql_tokens(literal, {"NULL"}, &t)) return why;
  return t.size() == 1 ? nullptr : "typed: the literal is not one token";
}

}  // namespace

int zelk_fuzz_literal(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const yyjson_read_flag flags = (data[0] & 1) ? YYJSON_READ_BIGNUM_AS_RAW : 0;
  const size_t out_size = 1 + ((static_cast<size_t>(data[1]) << 8) | data[2]) % ZK_GRID_LITERAL_CAP;
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);
  read_doc doc{yyjson_read(text.data(), text.size(), flags)};
  yyjson_val* v = yyjson_doc_get_root(doc.d);

  std::vector<char> full(ZK_GRID_LITERAL_CAP + kGuard, kFill);
  const int rc = zk_grid_literal_from_json(v, full.data(), ZK_GRID_LITERAL_CAP);
  if (!guard_intact(full, ZK_GRID_LITERAL_CAP)) return broken("wrote past the literal's room");
  if (!memchr(full.data(), '\0', ZK_GRID_LITERAL_CAP)) return broken("literal not terminated");
  const can_render want = renderable(v);
  if ((rc == 0 && want == can_render::no) || (rc != 0 && want == can_render::yes)) {
    return broken("written exactly when the value can be written whole: no");
  }
  if (const char* why = check_typed(data[0] >> 1, text)) return broken(why);
  const std::string literal = full.data();
  if (rc == 0) {
    std::vector<sql_token> t;
    if (const char* why = sql_tokens(literal, {"NULL"}, &t)) return broken(why);
    if (t.size() != 1 || !literal_matches(t[0], v)) return broken("literal does not give the value back");
  }

  std::vector<char> out(out_size + kGuard, kFill);
  const int small = zk_grid_literal_from_json(v, out.data(), out_size);
  if (!guard_intact(out, out_size)) return broken("wrote past the buffer");
  if (!memchr(out.data(), '\0', out_size)) return broken("buffer not terminated");
  if (small == 0) {
    if (rc != 0 || literal != out.data()) return broken("a smaller buffer holds another literal");
  } else if (rc == 0 && literal.size() + 1 <= out_size && out_size >= 8) {
    return broken("refused a literal that fits");
  }
  return 0;
}
