// Result columns: their types as the server declares them, and lookup by name.
#include "exec/exec.h"

#include <cctype>
#include <cstring>

namespace {

// TDS codes of the server's own types that db-lib names no declaration for.
constexpr int kServerXml = 241;

// db-lib's own naming, from its type code: for a column db-lib declares nothing for.
void name_from_code(DBPROCESS* dbproc, int col, char* out) {
  const int code = dbcoltype(dbproc, col);
  DBCOL info;
  memset(&info, 0, sizeof info);
  // db-lib tells DBCOL from the longer DBCOL2 by this size, so it must be set before the call.
  info.SizeOfStruct = sizeof info;
  // These zeros stay when dbcolinfo fails: a varchar column then reads "varchar(0)", a numeric one
  // "numeric(0,0)".
  int len = 0, prec = 0, scale = 0;
  if (dbcolinfo(dbproc, CI_REGULAR, col, 0, &info) == SUCCEED) {
    len = info.MaxLength;
    prec = info.Precision;
    scale = info.Scale;
  }
  const size_t cap = 64;
  switch (code) {
    case SYBIMAGE: zk_copy_text(out, cap, "image"); break;
    case SYBTEXT: zk_copy_text(out, cap, "text"); break;
    case SYBVARBINARY: zk_format_text(out, cap, "varbinary(%d)", len); break;
    case SYBVARCHAR: zk_format_text(out, cap, "varchar(%d)", len); break;
    case SYBMSDATE:
    case SYBDATE: zk_copy_text(out, cap, "date"); break;
    case SYBMSTIME:
    case SYBTIME:
    case SYBBIGTIME: zk_copy_text(out, cap, "time"); break;
    case SYBMSDATETIME2:
    case SYBBIGDATETIME: zk_copy_text(out, cap, "datetime2"); break;
    case SYBMSDATETIMEOFFSET: zk_copy_text(out, cap, "datetimeoffset"); break;
    case SYBBINARY: zk_format_text(out, cap, "binary(%d)", len); break;
    case SYBCHAR: zk_format_text(out, cap, "char(%d)", len); break;
    case SYBINT1: zk_copy_text(out, cap, "tinyint"); break;
    case SYBBIT:
    case SYBBITN: zk_copy_text(out, cap, "bit"); break;
    case SYBINT2: zk_copy_text(out, cap, "smallint"); break;
    case SYBINT4: zk_copy_text(out, cap, "int"); break;
    case SYBDATETIME4: zk_copy_text(out, cap, "smalldatetime"); break;
    case SYBREAL: zk_copy_text(out, cap, "real"); break;
    case SYBMONEY:
    case SYBMONEYN:
    case SYBMONEY4: zk_copy_text(out, cap, "money"); break;
    case SYBDATETIME:
    case SYBDATETIMN: zk_copy_text(out, cap, "datetime"); break;
    case SYBFLT8:
    case SYBFLTN: zk_copy_text(out, cap, "float"); break;
    case SYBNTEXT: zk_copy_text(out, cap, "ntext"); break;
    case SYBNVARCHAR: zk_format_text(out, cap, "nvarchar(%d)", len); break;
    // Both codes give one name: precision 12 and scale 2 make "numeric(12,2)", even for a column
    // declared decimal.
    case SYBDECIMAL:
    case SYBNUMERIC: zk_format_text(out, cap, "numeric(%d,%d)", prec, scale); break;
    case SYBINT8: zk_copy_text(out, cap, "bigint"); break;
    // A code without a case keeps its number, so 200 would read "type_200" and the name is never
    // left unset.
    default: zk_format_text(out, cap, "type_%d", code); break;
  }
}

// The declaration db-lib keeps of a column ("NVARCHAR(100)", "DECIMAL(12,2)", "TIME"), in
// lower case and with the fraction digits of the time types, which db-lib leaves out.
bool declared_name(DBPROCESS* dbproc, int col, char* out, size_t cap) {
  DBCOL2 info;
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  const RETCODE rc = dbtablecolinfo(dbproc, col, reinterpret_cast<DBCOL*>(&info));
  // Tested before rc, so an xml column is named even when db-lib reports failure or has no
  // declaration text. The memset keeps this test from reading garbage if the call filled nothing
  // in.
  if (info.ServerType == kServerXml) {
    zk_copy_text(out, cap, "xml");
    return true;
  }
  // Returns with out untouched, which leaves the name to name_from_code.
  if (rc != SUCCEED || info.ServerTypeDeclaration[0] == '\0') return false;
  char decl[sizeof info.ServerTypeDeclaration];
  size_t n = 0;
  for (const char* p = info.ServerTypeDeclaration; *p && n + 1 < sizeof decl; ++p) {
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 127 can be.
    decl[n++] = char(tolower(static_cast<unsigned char>(*p)));
  }
  decl[n] = '\0';
  // Only the bare names match: "datetime2" with Scale 3 becomes "datetime2(3)", while a text that
  // already has parentheses is copied as it stands.
  if (strcmp(decl, "time") == 0 || strcmp(decl, "datetime2") == 0 ||
      strcmp(decl, "datetimeoffset") == 0) {
    zk_format_text(out, cap, "%s(%d)", decl, int(info.Scale));
  } else {
    zk_copy_text(out, cap, decl);
  }
  return true;
}

}  // namespace

void zk_col_type_name(DBPROCESS* dbproc, int col, char* out) {
  if (!declared_name(dbproc, col, out, 64)) name_from_code(dbproc, col, out);
}

// Columns count from 1, so 0 can mean not found. The match is exact, case included, and the first
// of several equal names wins.
int zk_col_idx(DBPROCESS* dbproc, const char* name) {
  if (!dbproc || !name) return 0;
  const int n = dbnumcols(dbproc);
  for (int i = 1; i <= n; ++i) {
    const char* c = dbcolname(dbproc, i);
    if (c && strcmp(c, name) == 0) return i;
  }
  return 0;
}

void zk_describe_cols(DBPROCESS* dbproc, zk_col* cols, int n, bool ask_nullable) {
  for (int i = 1; i <= n; ++i) {
    zk_col* c = &cols[i - 1];
    const char* name = dbcolname(dbproc, i);
    zk_copy_text(c->name, sizeof c->name, name);
    zk_col_type_name(dbproc, i, c->type);
    c->type_code = dbcoltype(dbproc, i);
    // The plan is worked out from the code and the type name, so both must be filled in first.
    c->plan = zk_plan_cell(dbproc, c->type_code, c->type);
    // Stays 1 when the caller doesn't ask or dbcolinfo fails: a column is called not nullable only
    // when db-lib says so.
    c->nullable = 1;
    if (!ask_nullable) continue;
    DBCOL info{};
    info.SizeOfStruct = sizeof info;
    if (dbcolinfo(dbproc, CI_REGULAR, i, 0, &info) == SUCCEED) c->nullable = info.Null ? 1 : 0;
  }
}
