// Object scripting: the script command's shared pieces. The command reads the catalogue with
// SELECT statements only and never runs what it generates; a script is text the user runs,
// so what recreates an object is never cut and every name is quoted so it stays a name.
#pragma once

#include "exec/exec.h"

#include <string>
#include <vector>

enum {
  // The longest name the server allows: 128 UTF-16 units, at most 384 bytes in UTF-8.
  ZK_SCRIPT_NAME_MAX = ZK_NAME_MAX_BYTES,
  // A name or type text read from the catalogue: any legal one fits, with room to spare.
  ZK_SCRIPT_NAME_CAP = 512,
  // A name given by the caller, bracketed: any legal name, twice over.
  ZK_SCRIPT_QUOTED_CAP = 2 * ZK_SCRIPT_NAME_MAX + 3,
  // The inside of N'...' for such a name, every quote doubled.
  ZK_SCRIPT_LITERAL_CAP = 2 * (ZK_SCRIPT_QUOTED_CAP - 3) + 1,
  // A catalogue statement with two such names.
  ZK_SCRIPT_STATEMENT_CAP = 2048 + 2 * ZK_SCRIPT_LITERAL_CAP,
  // The insert, update and delete templates: at most this many columns and bytes.
  ZK_SCRIPT_TEMPLATE_COLS = 512,
  ZK_SCRIPT_TEMPLATE_CAP = 262144,
  // The text size every session sets at its opening: a longer value arrives cut.
  ZK_SCRIPT_SESSION_TEXT_SIZE = ZK_TEXT_SIZE,
  // A table's script: a longer one fails the action rather than lose what follows the cut.
  ZK_SCRIPT_TABLE_SCRIPT_CAP = 4194304,
};

// What one call scripts, its names as given (schema defaulted) and quoted.
struct zk_script_target {
  DBPROCESS* dbproc;
  const char* database;
  const char* kind;
  const char* schema;
  const char* obj;
  const char* action;
  char quoted_schema[ZK_SCRIPT_QUOTED_CAP];
  char quoted_obj[ZK_SCRIPT_QUOTED_CAP];
  char qualified[2 * ZK_SCRIPT_QUOTED_CAP];  // [schema].[obj]
  char title[2 * ZK_SCRIPT_QUOTED_CAP + 32];  // "update - dbo.Orders": nothing quoted
};

// ---- names and texts (names.cpp)

// name in brackets, every "]" written "]]".
std::string zk_script_bracketed(const char* name);
// A column's type text as the script writes it: as the catalogue built it when it is a plain
// type name (with its length or precision), in brackets otherwise.
std::string zk_script_type_text(const char* type);
// Text put inside a "--" comment: a line break or another control byte would end the comment
// and turn the rest into statements, so each is written as a blank.
std::string zk_script_comment_text(const char* text);
// A catalogue statement with the schema and the name as N'...' literals: 0, or -1 when a name
// cannot be written as a literal.
int zk_script_name_statement(const char* format, const char* schema, const char* name, char* out,
                             size_t cap);

// ---- the catalogue walk (catalogue.cpp)

// Sends a catalogue statement and moves to its first result with columns: 1 there, 0 when the
// statement gave none, -1 when it failed (refused, connection dead).
int zk_script_walk_open(DBPROCESS* dbproc, const char* sql);
// Reads off what is left: rc, or -1 when any statement of the walk failed or the connection
// died, so a failure is never taken for "no rows".
int zk_script_walk_close(DBPROCESS* dbproc, int rc);
// The next result with columns after the current one (whose rows must have been read): 1, 0
// when none is left, -1 when the walk failed.
int zk_script_walk_next(DBPROCESS* dbproc);
// The whole text of a cell (empty for NULL): 0, or -1 when it holds a NUL byte, is no text, or
// is as long as the session's text size (the server may have cut it).
int zk_script_cell_string(DBPROCESS* dbproc, int col, std::string* out);
// True when a value of n UTF-8 bytes reaches the session's text size in UTF-16.
bool zk_script_reaches_text_size(const BYTE* data, size_t n);

// ---- a table's whole definition (table_definition.cpp reads it, table_create.cpp writes it)

// One column as declared.
struct zk_script_column {
  std::string name;
  std::string type;       // as declared: nvarchar(50), datetime2(0), [dbo].[Phone] ...
  std::string collation;  // empty when it is the database's default (or none applies)
  std::string seed, increment;  // of an identity column
  std::string computed;         // the definition of a computed column, empty for others
  bool nullable, identity, rowguid, sparse, persisted;
};

// A primary key, a UNIQUE constraint or an index, with its key and included columns.
struct zk_script_index_column {
  std::string name;
  bool descending, included;
};
struct zk_script_index {
  std::string name;
  bool clustered, unique, primary_key, unique_constraint;
  std::string filter;  // empty without a filter
  std::vector<zk_script_index_column> columns;
};

struct zk_script_default {
  std::string name, column, definition;
};
struct zk_script_check {
  std::string name, definition;
};
struct zk_script_foreign_key {
  std::string name, ref_schema, ref_table;
  int on_delete, on_update;  // the catalogue's referential action codes, 0 to 3
  std::vector<std::string> columns, ref_columns;
};

struct zk_script_table_def {
  std::vector<zk_script_column> columns;
  std::vector<zk_script_index> indexes;  // in index id order
  std::vector<zk_script_default> defaults;
  std::vector<zk_script_check> checks;
  std::vector<zk_script_foreign_key> foreign_keys;
};

// The definition of the user table schema.table, in one catalogue batch: 0 (no columns when
// there is no such table), or -1 with the error text set when it cannot be read whole.
int zk_script_read_table_def(DBPROCESS* dbproc, const char* schema, const char* table,
                             zk_script_table_def* def);
// A column's declared type from the catalogue's parts (max_length in bytes, -1 for max).
std::string zk_script_declared_type(const char* type, const char* type_schema, bool user_defined,
                                    int max_length, int precision, int scale);
// The CREATE TABLE statement and the statements after it (defaults, checks, indexes, foreign
// keys last), each closed by GO, appended to sql. `table` is the three-part bracketed name.
void zk_script_append_table_def(const std::string& table, const zk_script_table_def& def,
                                std::string* sql);

// ---- the scripts; each answers 0 with the script, or -1 with the error text set.

int zk_script_select_top(const zk_script_target& t, std::string* sql);
int zk_script_drop(const zk_script_target& t, std::string* sql);
int zk_script_table_create(const zk_script_target& t, std::string* sql);
int zk_script_table_drop_create(const zk_script_target& t, std::string* sql);
int zk_script_insert(const zk_script_target& t, std::string* sql);
int zk_script_update(const zk_script_target& t, std::string* sql);
int zk_script_delete(const zk_script_target& t, std::string* sql);

// The stored definition of schema.obj, read whole from the value: 0 with the text, 1 when no
// module of that name exists, -1 with the error text set when it exists but cannot be read
// (NULL for an encrypted module, longer than the session's text size, a failed query).
int zk_script_fetch_definition(DBPROCESS* dbproc, const char* schema, const char* obj,
                               std::string* out);
// Rewrites the statement's first keyword (after blanks and comments), CREATE in any case, to
// ALTER and a blank; CREATE OR ALTER stays as it is. 0, or -1 when the first keyword is no
// CREATE (the script is then unchanged).
int zk_script_create_to_alter(std::string* script);
int zk_script_module_create(const zk_script_target& t, std::string* sql);
int zk_script_module_alter(const zk_script_target& t, std::string* sql);
int zk_script_module_drop_create(const zk_script_target& t, std::string* sql);
int zk_script_exec_params(const zk_script_target& t, std::string* sql);

// "rows" and "used_pages" of a user table, as the count queries give them.
struct zk_script_table_props {
  char rows[64];
  char used_pages[64];
};
int zk_script_table_properties(const zk_script_target& t, zk_script_table_props* props);
