// The edit grid's own types and steps: the table's column descriptions and key from the
// catalogue, quoted names, literals from JSON values, and the statement of one edit.
#pragma once

#include <string>
#include <vector>

#include "exec/exec.h"

// Room for a name in the grid's buffers (a legal one holds at most ZK_NAME_MAX_BYTES).
enum { ZK_GRID_NAME_CAP = 512 };
// Every message that names a column or an operation.
enum { ZK_GRID_MSG_CAP = 512 };
// One statement, and one literal inside it.
enum { ZK_GRID_STATEMENT_CAP = 65536, ZK_GRID_LITERAL_CAP = 8200 };
enum { ZK_GRID_MAX_OPS = 256 };

using zk_grid_column = zk_table_column;
using zk_grid_columns = zk_table_columns;
using zk_grid_key = std::vector<std::string>;  // key column names in key order

// ---- names (names.cpp)

// Appends name as a bracketed identifier, every "]" written twice. -1 (nothing appended) when
// the name holds a control byte, which no name the grid serves may hold.
int zk_grid_quote_name(zk_text* t, const char* name);
bool zk_grid_has_control_byte(const char* name);
// "[db].[schema].[table]" or "[schema].[table]" (db null) into out; -1 with the error text set
// when a name holds a control byte or the whole does not fit.
int zk_grid_qualified_name(const char* db, const char* schema, const char* table, std::string* out);

// ---- the catalogue (catalogue.cpp)

// A session opened in `database` (the thread's record reset first) with the grid's table read
// from the catalogue: every column of schema.table in column order, hidden ones (a temporal
// table's period) too, without a column set (its sparse columns are listed), and the
// primary-key column names in key order (empty: no key). Null with the reason when the session
// cannot be opened, the catalogue could not be read (db-lib's or the server's reason) or the
// table has no column ("table not found"): the grid never works on part of a table.
DBPROCESS* zk_grid_open_table(const zk_conn* conn, const char* database, const char* schema,
                              const char* table, zk_grid_columns* cols, zk_grid_key* key);

// ---- literals (literal.cpp)

// The T-SQL literal of a JSON value (null or none gives NULL) into out: 0, or -1 for a value
// that cannot be written whole (object, array, a string holding U+0000 or a control byte other
// than tab, LF and CR, or one too long for the buffer).
int zk_grid_literal_from_json(yyjson_val* v, char* out, size_t size);
// The literal of a JSON value for a column of the declared type (the catalogue's "int",
// "decimal(12,2)", "datetime2(3)", "varbinary(16)" ...; typed_literal.cpp): numbers are the
// host's digits (a float column's with an exponent), date and time texts (ISO 8601 or db-lib's
// own, as the load answers them) become ISO literals every login language reads alike, "0x..."
// texts binary literals. 0; -1 as zk_grid_literal_from_json; -2 when the type cannot hold the value
// (a fraction for an integer, more digits than the scale, a date out of the type's range, a text
// longer than the column).
int zk_grid_literal_for_column(yyjson_val* v, const char* type, char* out, size_t size);

// ---- statements (statement.cpp)

// The column of the given name: the exact spelling first, else the one column that matches
// with ASCII letters folded. -1 when none matches, -2 when several match only when folded.
int zk_grid_find_column(const zk_grid_column* cols, int count, const char* name, size_t len);

struct zk_grid_target {
  const zk_grid_columns* cols;
  const zk_grid_key* key;
  const char* full_name;  // "[db].[schema].[table]"
};

enum zk_grid_build_outcome { ZK_GRID_BUILT = 0, ZK_GRID_REFUSED = 1, ZK_GRID_CALL_FAILED = -1 };

// Builds the statement of operation n (from 1) into *out. A refusal writes its message into
// msg; a call failure sets the thread's error text.
zk_grid_build_outcome zk_grid_build_statement(const zk_grid_target* t, yyjson_val* op, int n,
                                              std::string* out, char* msg, size_t msg_size);
