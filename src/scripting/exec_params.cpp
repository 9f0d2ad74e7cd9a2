// The EXECUTE template of a procedure, from its parameter list.
#include "scripting/scripting.h"

namespace {

constexpr char kParametersQuery[] =
    "SELECT p.name AS pname, ty.name AS tname, CAST(p.is_output AS int) AS is_out, "
    "CAST(p.has_default_value AS int) AS has_def, p.default_value AS dflt FROM sys.parameters p "
    "JOIN sys.objects o ON o.object_id = p.object_id JOIN sys.schemas s ON s.schema_id = "
    "o.schema_id JOIN sys.types ty ON ty.user_type_id = p.user_type_id WHERE s.name = N'%s' AND "
    "o.name = N'%s' ORDER BY p.parameter_id";

// A missing column reads as the empty text.
int read_text(DBPROCESS* dbproc, int col, char* out, size_t cap) {
  int is_null = 0;
  out[0] = '\0';
  return col ? zk_cell_whole_text(dbproc, col, out, cap, &is_null) : 0;
}

bool has_text(DBPROCESS* dbproc, int col) {
  if (!col) return false;
  char text[ZK_SCRIPT_NAME_CAP];
  // A default too long for the buffer is a default all the same.
  return read_text(dbproc, col, text, sizeof text) != 0 || text[0] != '\0';
}

// One fragment per parameter, all on the line of EXECUTE, in parameter order.
int append_parameters(DBPROCESS* dbproc, std::string* sql) {
  const int name_col = zk_col_idx(dbproc, "pname");
  const int type_col = zk_col_idx(dbproc, "tname");
  const int out_col = zk_col_idx(dbproc, "is_out");
  const int def_col = zk_col_idx(dbproc, "has_def");
  const int value_col = zk_col_idx(dbproc, "dflt");
  char name[ZK_SCRIPT_NAME_CAP], type[ZK_SCRIPT_NAME_CAP];
  bool first = true;
  int r;
  while ((r = zk_next_row(dbproc)) > 0) {
    if (read_text(dbproc, name_col, name, sizeof name) != 0 ||
        read_text(dbproc, type_col, type, sizeof type) != 0) {
      return -1;
    }
    // The catalogue's names begin with "@" already.
    *sql += first ? " " : ",";
    *sql += std::string(" ") + name + " = -- <" + zk_script_comment_text(type);
    if (zk_cell_flag(dbproc, out_col)) *sql += ", OUTPUT";
    *sql += ">";
    if (zk_cell_flag(dbproc, def_col) && has_text(dbproc, value_col)) *sql += " ";
    first = false;
  }
  return r;
}

}  // namespace

int zk_script_exec_params(const zk_script_target& t, std::string* sql) {
  *sql = std::string("EXECUTE ") + t.qualified;
  char statement[ZK_SCRIPT_STATEMENT_CAP];
  int rc = zk_script_name_statement(kParametersQuery, t.schema, t.obj, statement, sizeof statement);
  if (rc == 0) rc = zk_script_walk_open(t.dbproc, statement);
  if (rc > 0) rc = zk_script_walk_close(t.dbproc, append_parameters(t.dbproc, sql) < 0 ? -1 : 0);
  if (rc < 0) {
    zk_seterr("parameters of %s.%s could not be read", t.schema, t.obj);
    return -1;
  }
  *sql += "\r\nGO\r\n";
  return 0;
}
