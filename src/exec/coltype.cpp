// Result columns: their types as the server declares them, and lookup by name.
#include "zelk_internal.h"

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
  info.SizeOfStruct = sizeof info;
  int len = 0, prec = 0, scale = 0;
  if (dbcolinfo(dbproc, CI_REGULAR, col, 0, &info) == SUCCEED) {
    len = info.MaxLength;
    prec = info.Precision;
    scale = info.Scale;
  }
  const size_t cap = 64;
  switch (code) {
    case SYBIMAGE: sx_copy_text(out, cap, "image"); break;
    case SYBTEXT: sx_copy_text(out, cap, "text"); break;
    case SYBVARBINARY: sx_format_text(out, cap, "varbinary(%d)", len); break;
    case SYBVARCHAR: sx_format_text(out, cap, "varchar(%d)", len); break;
    case SYBMSDATE:
    case SYBDATE: sx_copy_text(out, cap, "date"); break;
    case SYBMSTIME:
    case SYBTIME:
    case SYBBIGTIME: sx_copy_text(out, cap, "time"); break;
    case SYBMSDATETIME2:
    case SYBBIGDATETIME: sx_copy_text(out, cap, "datetime2"); break;
    case SYBMSDATETIMEOFFSET: sx_copy_text(out, cap, "datetimeoffset"); break;
    case SYBBINARY: sx_format_text(out, cap, "binary(%d)", len); break;
    case SYBCHAR: sx_format_text(out, cap, "char(%d)", len); break;
    case SYBINT1: sx_copy_text(out, cap, "tinyint"); break;
    case SYBBIT:
    case SYBBITN: sx_copy_text(out, cap, "bit"); break;
    case SYBINT2: sx_copy_text(out, cap, "smallint"); break;
    case SYBINT4: sx_copy_text(out, cap, "int"); break;
    case SYBDATETIME4: sx_copy_text(out, cap, "smalldatetime"); break;
    case SYBREAL: sx_copy_text(out, cap, "real"); break;
    case SYBMONEY:
    case SYBMONEYN:
    case SYBMONEY4: sx_copy_text(out, cap, "money"); break;
    case SYBDATETIME:
    case SYBDATETIMN: sx_copy_text(out, cap, "datetime"); break;
    case SYBFLT8:
    case SYBFLTN: sx_copy_text(out, cap, "float"); break;
    case SYBNTEXT: sx_copy_text(out, cap, "ntext"); break;
    case SYBNVARCHAR: sx_format_text(out, cap, "nvarchar(%d)", len); break;
    case SYBDECIMAL:
    case SYBNUMERIC: sx_format_text(out, cap, "numeric(%d,%d)", prec, scale); break;
    case SYBINT8: sx_copy_text(out, cap, "bigint"); break;
    default: sx_format_text(out, cap, "type_%d", code); break;
  }
}

// The declaration db-lib keeps of a column ("NVARCHAR(100)", "DECIMAL(12,2)", "TIME"), in
// lower case and with the fraction digits of the time types, which db-lib leaves out.
bool declared_name(DBPROCESS* dbproc, int col, char* out, size_t cap) {
  DBCOL2 info;
  memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  const RETCODE rc = dbtablecolinfo(dbproc, col, reinterpret_cast<DBCOL*>(&info));
  if (info.ServerType == kServerXml) {
    sx_copy_text(out, cap, "xml");
    return true;
  }
  if (rc != SUCCEED || info.ServerTypeDeclaration[0] == '\0') return false;
  char decl[sizeof info.ServerTypeDeclaration];
  size_t n = 0;
  for (const char* p = info.ServerTypeDeclaration; *p && n + 1 < sizeof decl; ++p) {
    decl[n++] = char(tolower(static_cast<unsigned char>(*p)));
  }
  decl[n] = '\0';
  if (strcmp(decl, "time") == 0 || strcmp(decl, "datetime2") == 0 ||
      strcmp(decl, "datetimeoffset") == 0) {
    sx_format_text(out, cap, "%s(%d)", decl, int(info.Scale));
  } else {
    sx_copy_text(out, cap, decl);
  }
  return true;
}

}  // namespace

void col_type_name(DBPROCESS* dbproc, int col, char* out) {
  if (!declared_name(dbproc, col, out, 64)) name_from_code(dbproc, col, out);
}

int sx_col_idx(DBPROCESS* dbproc, const char* name) {
  if (!dbproc || !name) return 0;
  const int n = dbnumcols(dbproc);
  for (int i = 1; i <= n; ++i) {
    const char* c = dbcolname(dbproc, i);
    if (c && strcmp(c, name) == 0) return i;
  }
  return 0;
}

void sx_describe_cols(DBPROCESS* dbproc, sx_col* cols, int n, bool ask_nullable) {
  for (int i = 1; i <= n; ++i) {
    sx_col* c = &cols[i - 1];
    const char* name = dbcolname(dbproc, i);
    sx_copy_text(c->name, sizeof c->name, name);
    col_type_name(dbproc, i, c->type);
    c->type_code = dbcoltype(dbproc, i);
    c->plan = sx_plan_cell(dbproc, c->type_code, c->type);
    c->nullable = 1;
    if (!ask_nullable) continue;
    DBCOL info{};
    info.SizeOfStruct = sizeof info;
    if (dbcolinfo(dbproc, CI_REGULAR, i, 0, &info) == SUCCEED) c->nullable = info.Null ? 1 : 0;
  }
}
