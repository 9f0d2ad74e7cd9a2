// Object scripting: the script command's shared pieces. The command reads the catalogue with
// SELECT statements only and never runs what it generates; a script is text the user runs,
// so what recreates an object is never cut and every name is quoted so it stays a name.
#pragma once

#include "exec/exec.h"

#include <string>
#include <vector>

enum {
  // The longest name the server allows: 128 UTF-16 units, at most 384 bytes in UTF-8.
  SC_NAME_MAX = SX_NAME_MAX_BYTES,
  // A name or type text read from the catalogue: any legal one fits, with room to spare.
  SC_NAME_CAP = 512,
  // A name given by the caller, bracketed: any legal name, twice over.
  SC_QUOTED_CAP = 2 * SC_NAME_MAX + 3,
  // The inside of N'...' for such a name, every quote doubled.
  SC_LITERAL_CAP = 2 * (SC_QUOTED_CAP - 3) + 1,
  // A catalogue statement with two such names.
  SC_STATEMENT_CAP = 2048 + 2 * SC_LITERAL_CAP,
  // The insert, update and delete templates: at most this many columns and bytes.
  SC_TEMPLATE_COLS = 512,
  SC_TEMPLATE_CAP = 262144,
  // The text size every session sets at its opening: a longer value arrives cut.
  SC_SESSION_TEXT_SIZE = SX_TEXT_SIZE,
  // A table's script: a longer one fails the action rather than lose what follows the cut.
  SC_TABLE_SCRIPT_CAP = 4194304,
};

// What one call scripts, its names as given (schema defaulted) and quoted.
struct sc_target {
  DBPROCESS* dbproc;
  const char* database;
  const char* kind;
  const char* schema;
  const char* obj;
  const char* action;
  char quoted_schema[SC_QUOTED_CAP];
  char quoted_obj[SC_QUOTED_CAP];
  char qualified[2 * SC_QUOTED_CAP];  // [schema].[obj]
  char title[2 * SC_QUOTED_CAP + 32];  // "update - dbo.Orders": nothing quoted
};

// ---- names and texts (names.cpp)

// name in brackets, every "]" written "]]".
std::string sc_bracketed(const char* name);
// A column's type text as the script writes it: as the catalogue built it when it is a plain
// type name (with its length or precision), in brackets otherwise.
std::string sc_type_text(const char* type);
// Text put inside a "--" comment: a line break or another control byte would end the comment
// and turn the rest into statements, so each is written as a blank.
std::string sc_comment_text(const char* text);
// A catalogue statement with the schema and the name as N'...' literals: 0, or -1 when a name
// cannot be written as a literal.
int sc_name_statement(const char* format, const char* schema, const char* name, char* out,
                      size_t cap);

// ---- the catalogue walk (catalogue.cpp)

// Sends a catalogue statement and moves to its first result with columns: 1 there, 0 when the
// statement gave none, -1 when it failed (refused, connection dead).
int sc_walk_open(DBPROCESS* dbproc, const char* sql);
// Reads off what is left: rc, or -1 when any statement of the walk failed or the connection
// died, so a failure is never taken for "no rows".
int sc_walk_close(DBPROCESS* dbproc, int rc);
// A flag cell: true when its text begins with "1". Column 0 (missing) reads false.
bool sc_cell_flag(DBPROCESS* dbproc, int col);
// The next result with columns after the current one (whose rows must have been read): 1, 0
// when none is left, -1 when the walk failed.
int sc_walk_next(DBPROCESS* dbproc);
// The whole text of a cell (empty for NULL): 0, or -1 when it holds a NUL byte, is no text, or
// is as long as the session's text size (the server may have cut it).
int sc_cell_string(DBPROCESS* dbproc, int col, std::string* out);
// True when a value of n UTF-8 bytes reaches the session's text size in UTF-16.
bool sc_reaches_text_size(const BYTE* data, size_t n);

// ---- a table's whole definition (table_definition.cpp reads it, table_create.cpp writes it)

// One column as declared.
struct sc_column {
  std::string name;
  std::string type;       // as declared: nvarchar(50), datetime2(0), [dbo].[Phone] ...
  std::string collation;  // empty when it is the database's default (or none applies)
  std::string seed, increment;  // of an identity column
  std::string computed;         // the definition of a computed column, empty for others
  bool nullable, identity, rowguid, sparse, persisted;
};

// A primary key, a UNIQUE constraint or an index, with its key and included columns.
struct sc_index_column {
  std::string name;
  bool descending, included;
};
struct sc_index {
  std::string name;
  bool clustered, unique, primary_key, unique_constraint;
  std::string filter;  // empty without a filter
  std::vector<sc_index_column> columns;
};

struct sc_default {
  std::string name, column, definition;
};
struct sc_check {
  std::string name, definition;
};
struct sc_foreign_key {
  std::string name, ref_schema, ref_table;
  int on_delete, on_update;  // the catalogue's referential action codes, 0 to 3
  std::vector<std::string> columns, ref_columns;
};

struct sc_table_def {
  std::vector<sc_column> columns;
  std::vector<sc_index> indexes;  // in index id order
  std::vector<sc_default> defaults;
  std::vector<sc_check> checks;
  std::vector<sc_foreign_key> foreign_keys;
};

// The definition of the user table schema.table, in one catalogue batch: 0 (no columns when
// there is no such table), or -1 with the error text set when it cannot be read whole.
int sc_read_table_def(DBPROCESS* dbproc, const char* schema, const char* table, sc_table_def* def);
// A column's declared type from the catalogue's parts (max_length in bytes, -1 for max).
std::string sc_declared_type(const char* type, const char* type_schema, bool user_defined,
                             int max_length, int precision, int scale);
// The CREATE TABLE statement and the statements after it (defaults, checks, indexes, foreign
// keys last), each closed by GO, appended to sql. `table` is the three-part bracketed name.
void sc_append_table_def(const std::string& table, const sc_table_def& def, std::string* sql);

// ---- the scripts; each answers 0 with the script, or -1 with the error text set.

int sc_select_top(const sc_target& t, std::string* sql);
int sc_drop(const sc_target& t, std::string* sql);
int sc_table_create(const sc_target& t, std::string* sql);
int sc_table_drop_create(const sc_target& t, std::string* sql);
int sc_insert(const sc_target& t, std::string* sql);
int sc_update(const sc_target& t, std::string* sql);
int sc_delete(const sc_target& t, std::string* sql);

// The stored definition of schema.obj, read whole from the value: 0 with the text, 1 when no
// module of that name exists, -1 with the error text set when it exists but cannot be read
// (NULL for an encrypted module, longer than the session's text size, a failed query).
int fetch_definition(DBPROCESS* dbproc, const char* schema, const char* obj, std::string* out);
// Rewrites the statement's first keyword (after blanks and comments), CREATE in any case, to
// ALTER and a blank; CREATE OR ALTER stays as it is. 0, or -1 when the first keyword is no
// CREATE (the script is then unchanged).
int sc_create_to_alter(std::string* script);
int sc_module_create(const sc_target& t, std::string* sql);
int sc_module_alter(const sc_target& t, std::string* sql);
int sc_module_drop_create(const sc_target& t, std::string* sql);
int sc_exec_params(const sc_target& t, std::string* sql);

// "rows" and "used_pages" of a user table, as the count queries give them.
struct sc_table_props {
  char rows[64];
  char used_pages[64];
};
int sc_table_properties(const sc_target& t, sc_table_props* props);
