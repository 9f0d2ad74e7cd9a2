// One edit of the grid becomes one INSERT, UPDATE or DELETE. Column names are the catalogue's
// spelling, found from the user's keys; rows are found by the whole primary key alone.
#include <cstring>

#include "editgrid/editgrid.h"

namespace {

// Turns one JSON operation from the grid into the text of a single SQL statement.
// zk_grid_build_statement checks the operation's shape, then hands a shared build state to the
// insert, update or delete builder, which appends to one capped buffer. Keys of "values" are
// matched to catalogue columns before names are written, and values become literals of the
// column's type. Two kinds of failure stay apart: a refusal leaves its text in msg, a failed call
// has set its error through zk_seterr. The text reaches out only once the whole statement is
// built.
constexpr char kOpsHelp[] = "(update|insert|delete)";

// Folds ASCII letters only; other bytes must match exactly. The length test comes first so the
// loop stays inside a, and b is read by count, so it needs no terminator.
bool folded_equal(const char* a, const char* b, size_t len) {
  if (strlen(a) != len) return false;
  for (size_t i = 0; i < len; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What building one statement works on.
struct build {
  const zk_grid_target* t;
  zk_text* s;
  // Holds one literal at a time: the next conversion overwrites it, so it must be appended to the
  // statement before another value is converted.
  char lit[ZK_GRID_LITERAL_CAP];
};

// The column a key of "values" names, or -1 with the call failed.
int column_of(build* b, yyjson_val* key) {
  const char* name = yyjson_get_str(key);
  const zk_grid_columns& cols = *b->t->cols;
  const int i = zk_grid_find_column(cols.data(), int(cols.size()), name, yyjson_get_len(key));
  if (i == -2) {
    zk_seterr("ambiguous column '%s' (several columns match when letter case is ignored)", name);
  } else if (i < 0) {
    zk_seterr("unknown column '%s'", name);
  } else if (zk_grid_has_control_byte(cols[size_t(i)].name)) {
    zk_seterr("column name '%s' holds a control character", name);
    // Here i is a valid index, so the failure needs its own -1; the two branches above fall
    // through with i already negative.
    return -1;
  }
  return i;
}

constexpr char kDoesNotFit[] = "value for column '%s' does not fit its type %s";

// The literal of v for column c into b->lit: 0, or -1 with the call failed.
int literal(build* b, yyjson_val* v, const zk_grid_column& c) {
  const int rc = zk_grid_literal_for_column(v, c.type, b->lit, sizeof b->lit);
  if (rc == 0) return 0;
  if (rc == -2) zk_seterr(kDoesNotFit, c.name, c.type);
  else zk_seterr("unsupported value for column '%s'", c.name);
  return -1;
}

// The catalogue's column of a key name (the same spelling), or null.
const zk_grid_column* key_column(const build* b, const std::string& name) {
  for (const zk_grid_column& c : *b->t->cols) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

void put(build* b, const char* text) { zk_text_puts(b->s, text); }
// The result is not looked at because names are checked for control bytes beforehand, by column_of
// for "values" and by key_conditions for the key. A new caller has to do the same.
void put_name(build* b, const char* name) { zk_grid_quote_name(b->s, name); }

int key_conditions(build* b, yyjson_val* pk) {
  // Without a key the condition would be empty: never a statement on every row.
  if (b->t->key->empty()) {
    zk_seterr("table has no primary key");
    return -1;
  }
  bool first = true;
  // The loop runs over the table's key, not over the members of "pk", so a key column left out of
  // "pk" is noticed and fails the call.
  for (const std::string& k : *b->t->key) {
    if (zk_grid_has_control_byte(k.c_str())) {
      zk_seterr("key column name '%s' holds a control character", k.c_str());
      return -1;
    }
    // "pk" names key columns as the catalogue spells them: the same bytes, the same length.
    yyjson_val* v = yyjson_obj_getn(pk, k.data(), k.size());
    const zk_grid_column* c = key_column(b, k);
    // An absent member becomes -1 and ends in the "missing PK value" message. A key column not
    // found among the columns is converted with an empty type, which means without type checks.
    const int rc = v ? zk_grid_literal_for_column(v, c ? c->type : "", b->lit, sizeof b->lit) : -1;
    if (rc == -2) {
      zk_seterr(kDoesNotFit, k.c_str(), c->type);
      return -1;
    }
    if (rc != 0) {
      zk_seterr("missing PK value for '%s'", k.c_str());
      return -1;
    }
    put(b, first ? "" : " AND ");
    first = false;
    put_name(b, k.c_str());
    put(b, " = ");
    put(b, b->lit);
  }
  return 0;
}

// Walks "values" twice, once for names and once for literals. Both passes must skip the same
// columns, or values would land under the wrong names: with a computed column between a and b, the
// lists are a, b and the values of a, b.
int build_insert(build* b, yyjson_val* values) {
  const zk_grid_columns& cols = *b->t->cols;
  zk_text_printf(b->s, "INSERT INTO %s (", b->t->full_name);
  yyjson_val *key, *val;
  yyjson_obj_iter it = yyjson_obj_iter_with(values);
  bool first = true;
  while ((key = yyjson_obj_iter_next(&it))) {
    const int i = column_of(b, key);
    if (i < 0) return -1;
    // Identity columns are written like any other: the user may be filling one on purpose.
    if (cols[size_t(i)].is_computed) continue;
    put(b, first ? "" : ", ");
    first = false;
    put_name(b, cols[size_t(i)].name);
  }
  put(b, ") VALUES (");
  it = yyjson_obj_iter_with(values);
  first = true;
  while ((key = yyjson_obj_iter_next(&it))) {
    val = yyjson_obj_iter_get_val(key);
    // No check for a negative index is needed, since the first pass already resolved the same keys
    // against the same columns.
    const int i = column_of(b, key);
    if (cols[size_t(i)].is_computed) continue;
    if (literal(b, val, cols[size_t(i)]) != 0) return -1;
    put(b, first ? "" : ", ");
    first = false;
    put(b, b->lit);
  }
  put(b, ")");
  return 0;
}

int build_update(build* b, yyjson_val* pk, yyjson_val* values) {
  const zk_grid_columns& cols = *b->t->cols;
  zk_text_printf(b->s, "UPDATE %s SET ", b->t->full_name);
  yyjson_val* key;
  yyjson_obj_iter it = yyjson_obj_iter_with(values);
  bool first = true;
  while ((key = yyjson_obj_iter_next(&it))) {
    const int i = column_of(b, key);
    if (i < 0) return -1;
    const zk_grid_column& c = cols[size_t(i)];
    // SQL Server lets an UPDATE set neither computed nor identity columns, so they are left out
    // before their values are converted.
    if (c.is_computed || c.is_identity) continue;
    if (literal(b, yyjson_obj_iter_get_val(key), c) != 0) return -1;
    put(b, first ? "" : ", ");
    first = false;
    put_name(b, c.name);
    put(b, " = ");
    put(b, b->lit);
  }
  put(b, " WHERE ");
  return key_conditions(b, pk);
}

int build_delete(build* b, yyjson_val* pk) {
  zk_text_printf(b->s, "DELETE FROM %s WHERE ", b->t->full_name);
  return key_conditions(b, pk);
}

zk_grid_build_outcome refuse(char* msg, size_t msg_size, const char* text) {
  zk_copy_text(msg, msg_size, text);
  return ZK_GRID_REFUSED;
}

}  // namespace

// An exact match wins at once, wherever it stands; folded matches count only when there is none.
// With columns Name and NAME, the key "NAME" gives 1, while "name" matches both by folding and
// gives -2.
int zk_grid_find_column(const zk_grid_column* cols, int count, const char* name, size_t len) {
  if (!cols || !name || count <= 0) return -1;
  int folded = -1, folded_matches = 0;
  for (int i = 0; i < count; ++i) {
    const char* c = cols[i].name;
    if (strlen(c) == len && memcmp(c, name, len) == 0) return i;
    if (folded_equal(c, name, len)) {
      if (folded_matches++ == 0) folded = i;
    }
  }
  if (folded_matches > 1) return -2;
  return folded;
}

zk_grid_build_outcome zk_grid_build_statement(const zk_grid_target* t, yyjson_val* op, int n,
                                              std::string* out, char* msg, size_t msg_size) {
  // Cleared first, so that the caller finds an empty text after a refusal or a failed call.
  out->clear();
  if (n > ZK_GRID_MAX_OPS) return refuse(msg, msg_size, "too many operations (max 256)");
  if (!yyjson_is_obj(op) || yyjson_obj_size(op) == 0) {
    return refuse(msg, msg_size, "operation missing 'op'");
  }
  yyjson_val* kind = yyjson_obj_get(op, "op");
  yyjson_val* pk = yyjson_obj_get(op, "pk");
  yyjson_val* values = yyjson_obj_get(op, "values");
  if (!yyjson_is_str(kind)) return refuse(msg, msg_size, "operation missing 'op'");

  zk_malloc_ptr<char> buf(static_cast<char*>(malloc(ZK_GRID_STATEMENT_CAP)));
  if (!buf) return refuse(msg, msg_size, "out of memory");
  zk_text s;
  zk_text_init(&s, buf.get(), ZK_GRID_STATEMENT_CAP);
  build state{t, &s, {}};
  build* b = &state;

  int rc;
  if (yyjson_equals_str(kind, "insert")) {
    if (!yyjson_is_obj(values)) return refuse(msg, msg_size, "insert needs 'values' object");
    rc = build_insert(b, values);
  } else if (yyjson_equals_str(kind, "update")) {
    if (!yyjson_is_obj(pk)) return refuse(msg, msg_size, "update needs 'pk' object");
    if (!yyjson_is_obj(values)) return refuse(msg, msg_size, "update needs 'values' object");
    rc = build_update(b, pk, values);
  } else if (yyjson_equals_str(kind, "delete")) {
    if (!yyjson_is_obj(pk)) return refuse(msg, msg_size, "delete needs 'pk' object");
    rc = build_delete(b, pk);
  } else {
    zk_format_text(msg, msg_size, "unknown op '%s' %s", yyjson_get_str(kind), kOpsHelp);
    return ZK_GRID_REFUSED;
  }
  // A builder may stop with half a statement in the buffer; returning here drops that text, and
  // the error it set stays the one reported.
  if (rc != 0) return ZK_GRID_CALL_FAILED;
  // A statement cut short would run as another statement: it is refused whole.
  if (s.cut) {
    zk_format_text(msg, msg_size, "statement %d is longer than %d bytes", n, ZK_GRID_STATEMENT_CAP);
    return ZK_GRID_REFUSED;
  }
  out->assign(s.buf, s.len);
  return ZK_GRID_BUILT;
}
