// Cells read directly from their bytes against db-lib's conversion, and the answer writer
// against yyjson. Byte 0 chooses the check:
// - even: a cell. Byte 1 chooses the type, byte 2 the rendering buffer's size, the rest is the
//   value's bytes (a numeric's record is made from them: precision, scale, sign, magnitude).
//   A date or time record is made from them as db-lib keeps it (time of day, day, offset),
//   mostly inside the types' ranges; bit 1 of byte 0 asks for db-lib's own date texts. The
//   direct reading and the conversion must give the same value, written the same by both
//   writers.
// - odd: the rest is a string (both writers write or refuse it alike) and, from its first 8
//   bytes, a double (both write the same text).
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_entry.h"
#include "exec/exec.h"

using namespace zelk_fuzz;

namespace {

struct cell_type {
  int code;
  const char* name;  // as zk_col_type_name names it
};

const cell_type kTypes[] = {
    {SYBINT1, "tinyint"},       {SYBINT2, "smallint"},     {SYBINT4, "int"},
    {SYBINT8, "bigint"},        {SYBBIT, "bit"},           {SYBFLT8, "float"},
    {SYBREAL, "real"},          {SYBMONEY, "money"},       {SYBMONEY4, "money"},
    {SYBNUMERIC, "numeric(18,4)"}, {SYBDECIMAL, "numeric(38,10)"},
    {SYBDATETIME, "datetime"},  {SYBDATETIME4, "smalldatetime"},
    {SYBCHAR, "char(40)"},      {SYBVARCHAR, "varchar(40)"}, {SYBTEXT, "text"},
    {SYBBINARY, "binary(8)"},   {SYBVARBINARY, "varbinary(8)"}, {SYBIMAGE, "image"},
    {SYBMSDATE, "date"},        {SYBMSTIME, "time(7)"},    {SYBMSTIME, "time(0)"},
    {SYBMSDATETIME2, "datetime2(3)"}, {SYBMSDATETIMEOFFSET, "datetimeoffset(7)"},
    {SYBMSDATETIMEOFFSET, "datetimeoffset(0)"}, {SYBCHAR, "nchar(4)"},
    {SYBCHAR, "nvarchar(40)"},  {SYBNUMERIC, "decimal(12,2)"}, {SYBMONEY4, "smallmoney"},
};

// db-lib's record of the date and time types from the fuzzer's bytes: most land inside the
// ranges (time below a day, days from 0001-01-01 to 9999-12-31, offsets within 14 hours).
void shape_date_record(std::vector<BYTE>* bytes) {
  if (bytes->size() < 16) return;
  uint64_t time;
  int32_t days;
  int16_t offset;
  memcpy(&time, bytes->data(), 8);
  memcpy(&days, bytes->data() + 8, 4);
  memcpy(&offset, bytes->data() + 12, 2);
  const bool wild = (*bytes)[15] % 8 == 0;
  if (!wild) {
    time %= 864000000000ull;
    days = int32_t(-693595 + int64_t(uint32_t(days) % 3652059u));
    offset = int16_t(int(uint16_t(offset) % 1681) - 840);
  }
  memcpy(bytes->data(), &time, 8);
  memcpy(bytes->data() + 8, &days, 4);
  memcpy(bytes->data() + 12, &offset, 2);
  bytes->resize(16);
}

const size_t kSizes[] = {1, 2, 3, 4, 5, 7, 16, 31, 48, 64, 300, ZK_RENDER_CAP};

// A value as text for comparison: its JSON, or its bytes when the writer refuses it.
std::string dump(const zk_value& v) {
  if (v.t == zk_value::tag::text && !zk_json_str_valid(v.s, v.n)) {
    return "refused:" + std::string(v.s, v.n);
  }
  zk_json_out o;
  zk_out_init(&o);
  zk_out_value(&o, &v);
  std::string s(o.buf ? o.buf : "", o.len);
  zk_out_free(&o);
  return s;
}

std::string doc_text(const zk_value& v, char* buf, size_t size) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val* jv = zk_value_to_doc(d, &v, buf, size);
  if (!jv) {
    yyjson_mut_doc_free(d);
    return "<none>";
  }
  yyjson_mut_doc_set_root(d, jv);
  char* s = yyjson_mut_write(d, 0, nullptr);
  yyjson_mut_doc_free(d);
  std::string r = s ? s : "<refused>";
  free(s);
  return r;
}

int check_cell(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const cell_type& t = kTypes[data[1] % std::size(kTypes)];
  const size_t cap = kSizes[data[2] % std::size(kSizes)];
  std::vector<BYTE> bytes(data + 3, data + size);
  if (t.code == SYBNUMERIC || t.code == SYBDECIMAL) {
    // The record db-lib keeps: precision 1..38 mostly, now and then one it would refuse.
    DBNUMERIC num;
    memset(&num, 0, sizeof num);
    const size_t n = std::min(bytes.size(), sizeof num);
    if (n > 0) memcpy(&num, bytes.data(), n);
    if (num.precision % 16 != 0) num.precision = BYTE(1 + num.precision % 38);
    if (num.scale % 16 != 0) num.scale = BYTE(num.scale % (num.precision + 1));
    num.array[0] = num.array[0] % 3 == 0 ? 1 : 0;
    bytes.assign(reinterpret_cast<BYTE*>(&num), reinterpret_cast<BYTE*>(&num) + sizeof num);
  }
  zk_date_shape shape;
  if (zk_date_shape_of(t.code, &shape) && t.code != SYBDATETIME && t.code != SYBDATETIME4) {
    shape_date_record(&bytes);
  }
  const DBINT len = DBINT(bytes.size());
  const zk_cell_plan fast = zk_plan_cell(nullptr, t.code, t.name, (data[0] & 2) != 0);
  zk_cell_plan ref = fast;
  ref.form = 0;
  std::vector<char> fb(cap), rb(cap);
  zk_value fv, rv;
  // An exactly sized copy of the bytes: a sanitizer sees any read past them.
  std::vector<BYTE> own(bytes);
  const BYTE* p = own.empty() ? reinterpret_cast<const BYTE*>("") : own.data();
  const int frc = zk_cell_from_data(nullptr, &fast, p, len, fb.data(), cap, &fv);
  const int rrc = zk_cell_from_data(nullptr, &ref, p, len, rb.data(), cap, &rv);
  if (frc != rrc) return broken("cells: direct and converted readings differ in success");
  if (dump(fv) != dump(rv)) {
    fprintf(stderr, "%s: direct %s, converted %s\n", t.name, dump(fv).c_str(), dump(rv).c_str());
    return broken("cells: direct reading differs from the conversion");
  }
  if (!(fv.t == zk_value::tag::text && !zk_json_str_valid(fv.s, fv.n)) &&
      doc_text(fv, fb.data(), cap) != dump(fv)) {
    return broken("cells: the answer writer and yyjson write the value differently");
  }
  return 0;
}

int check_writer(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  zk_value v{};
  v.t = zk_value::tag::text;
  v.s = s.data();
  v.n = s.size();
  zk_json_out o;
  zk_out_init(&o);
  zk_out_str(&o, s.data(), s.size());
  const std::string mine = o.invalid ? "<refused>" : std::string(o.buf, o.len);
  zk_out_free(&o);
  if (mine != doc_text(v, nullptr, 0)) return broken("writer: string differs from yyjson's");
  if (size >= 8) {
    double d;
    memcpy(&d, data, 8);
    if (std::isfinite(d)) {
      v.t = zk_value::tag::real;
      v.d = d;
      if (dump(v) != doc_text(v, nullptr, 0)) return broken("writer: real differs from yyjson's");
    }
  }
  return 0;
}

}  // namespace

int zelk_fuzz_cells(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // db-lib's conversion reports its failures through the handlers.
  if (zk_dbinit_once() != 0) return broken("db-lib initialisation failed");
  return data[0] % 2 == 0 ? check_cell(data, size) : check_writer(data + 1, size - 1);
}
