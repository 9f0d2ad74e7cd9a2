// One edit of the grid becomes one INSERT, UPDATE or DELETE. Column names are the catalogue's
// spelling, found from the user's keys; rows are found by the whole primary key alone.
#include <cstring>

#include "editgrid/editgrid.h"

namespace {

constexpr char kOpsHelp[] = "(update|insert|delete)";

// Only A to Z are folded, so other letters must match byte for byte. The length test comes first:
// "Id" against a three-byte name fails there, and the loop then stays inside both texts.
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
  const eg_target* t;
  sx_text* s;
  // Scratch space for one literal at a time. The next conversion overwrites it, so its text must
  // be appended to s before another value is converted.
  char lit[EG_LITERAL_CAP];
};

// The column a key of "values" names, or -1 with the call failed.
int column_of(build* b, yyjson_val* key) {
  const char* name = yyjson_get_str(key);
  const eg_columns& cols = *b->t->cols;
  // The JSON length goes along with the name, so a key holding U+0000 cannot pass for the shorter
  // column name in front of it.
  const int i = find_col_i(cols.data(), int(cols.size()), name, yyjson_get_len(key));
  if (i == -2) {
    sx_seterr("ambiguous column '%s' (several columns match when letter case is ignored)", name);
  } else if (i < 0) {
    sx_seterr("unknown column '%s'", name);
  } else if (eg_has_control_byte(cols[size_t(i)].name)) {
    sx_seterr("column name '%s' holds a control character", name);
    // Here i is a valid index, so the failure has to be returned explicitly.
    return -1;
  }
  // An ambiguous name leaves as -2 and an unknown one as -1, so callers test for a negative
  // result, not for -1 alone.
  return i;
}

constexpr char kDoesNotFit[] = "value for column '%s' does not fit its type %s";

// The literal of v for column c into b->lit: 0, or -1 with the call failed.
int literal(build* b, yyjson_val* v, const eg_column& c) {
  const int rc = lit_for_column(v, c.type, b->lit, sizeof b->lit);
  if (rc == 0) return 0;
  if (rc == -2) sx_seterr(kDoesNotFit, c.name, c.type);
  else sx_seterr("unsupported value for column '%s'", c.name);
  return -1;
}

// The catalogue's column of a key name (the same spelling), or null.
const eg_column* key_column(const build* b, const std::string& name) {
  for (const eg_column& c : *b->t->cols) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Running out of room is not reported here; eg_build_statement checks s.cut once, after the last
// append.
void put(build* b, const char* text) { sx_text_puts(b->s, text); }
// Names reaching this point have already passed the control-byte check in column_of or
// key_conditions.
void put_name(build* b, const char* name) { eg_quote_name(b->s, name); }

// Walks the table's key, not the members of "pk": a key column missing from "pk" fails the call,
// and extra members are ignored. For key columns a and b with {"b":2,"a":1} it appends a = 1 AND b
// = 2, the names quoted.
int key_conditions(build* b, yyjson_val* pk) {
  // Without a key the condition would be empty: never a statement on every row.
  if (b->t->key->empty()) {
    sx_seterr("table has no primary key");
    return -1;
  }
  bool first = true;
  for (const std::string& k : *b->t->key) {
    if (eg_has_control_byte(k.c_str())) {
      sx_seterr("key column name '%s' holds a control character", k.c_str());
      return -1;
    }
    // "pk" names key columns as the catalogue spells them: the same bytes, the same length.
    yyjson_val* v = yyjson_obj_getn(pk, k.data(), k.size());
    const eg_column* c = key_column(b, k);
    // An absent value takes the -1 path without a conversion, and so gets the missing-value
    // message below.
    const int rc = v ? lit_for_column(v, c ? c->type : "", b->lit, sizeof b->lit) : -1;
    if (rc == -2) {
      sx_seterr(kDoesNotFit, k.c_str(), c->type);
      return -1;
    }
    if (rc != 0) {
      sx_seterr("missing PK value for '%s'", k.c_str());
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

// Walks "values" twice, since the column list must be finished before the first value. Both passes
// have to skip the same columns in the same order, or values would land under the wrong names.
// With {"a":5,"total":9,"b":7} and total computed, the lists are (a, b) and (5, 7).
int build_insert(build* b, yyjson_val* values) {
  const eg_columns& cols = *b->t->cols;
  sx_text_printf(b->s, "INSERT INTO %s (", b->t->full_name);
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
    // The first pass resolved these same keys against the same columns, so the index cannot be
    // negative here.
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

// SET takes the new values from "values" while WHERE takes the old key from "pk", so a key column
// can itself be changed: "pk" {"id":1} with "values" {"id":2} gives SET id = 2 WHERE id = 1.
int build_update(build* b, yyjson_val* pk, yyjson_val* values) {
  const eg_columns& cols = *b->t->cols;
  sx_text_printf(b->s, "UPDATE %s SET ", b->t->full_name);
  yyjson_val* key;
  yyjson_obj_iter it = yyjson_obj_iter_with(values);
  bool first = true;
  while ((key = yyjson_obj_iter_next(&it))) {
    const int i = column_of(b, key);
    if (i < 0) return -1;
    const eg_column& c = cols[size_t(i)];
    // Unlike in an INSERT, identity columns are skipped too: SQL Server does not allow updating
    // them.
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
  sx_text_printf(b->s, "DELETE FROM %s WHERE ", b->t->full_name);
  return key_conditions(b, pk);
}

eg_build_outcome refuse(char* msg, size_t msg_size, const char* text) {
  sx_copy_text(msg, msg_size, text);
  return EG_REFUSED;
}

}  // namespace

// An exact match returns at once, even after a folded one was seen, so the folded result is
// settled only after the whole scan. With columns "ID" and "id", asking for "id" gives 1 and
// asking for "Id" gives -2.
int find_col_i(const eg_column* cols, int count, const char* name, size_t len) {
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

eg_build_outcome eg_build_statement(const eg_target* t, yyjson_val* op, int n, std::string* out,
                                    char* msg, size_t msg_size) {
  out->clear();
  // n counts from 1, so operation number EG_MAX_OPS itself still passes.
  if (n > EG_MAX_OPS) return refuse(msg, msg_size, "too many operations (max 256)");
  if (!yyjson_is_obj(op) || yyjson_obj_size(op) == 0) {
    return refuse(msg, msg_size, "operation missing 'op'");
  }
  // Absent members come back as null, which the yyjson type tests below answer with false, so no
  // separate null checks are needed.
  yyjson_val* kind = yyjson_obj_get(op, "op");
  yyjson_val* pk = yyjson_obj_get(op, "pk");
  yyjson_val* values = yyjson_obj_get(op, "values");
  if (!yyjson_is_str(kind)) return refuse(msg, msg_size, "operation missing 'op'");

  sx_malloc_ptr<char> buf(static_cast<char*>(malloc(EG_STATEMENT_CAP)));
  if (!buf) return refuse(msg, msg_size, "out of memory");
  sx_text s;
  sx_text_init(&s, buf.get(), EG_STATEMENT_CAP);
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
    sx_format_text(msg, msg_size, "unknown op '%s' %s", yyjson_get_str(kind), kOpsHelp);
    return EG_REFUSED;
  }
  // The helper that failed has already set the error text, and msg stays untouched. The
  // half-written statement is dropped with buf, leaving out empty.
  if (rc != 0) return EG_CALL_FAILED;
  // A statement cut short would run as another statement: it is refused whole.
  if (s.cut) {
    sx_format_text(msg, msg_size, "statement %d is longer than %d bytes", n, EG_STATEMENT_CAP);
    return EG_REFUSED;
  }
  // Copied out here because buf is freed on return.
  out->assign(s.buf, s.len);
  return EG_BUILT;
}
