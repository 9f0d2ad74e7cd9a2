// The edit grid's own types and steps: the table's column descriptions and key from the
// catalogue, quoted names, literals from JSON values, and the statement of one edit.
#pragma once

#include <string>
#include <vector>

#include "exec/exec.h"

// A name SQL Server allows has at most 128 UTF-16 units: 384 bytes in UTF-8.
enum { EG_NAME_MAX = SX_NAME_MAX_BYTES, EG_NAME_CAP = 512 };
// Every message that names a column or an operation.
enum { EG_MSG_CAP = 512 };
// One statement, and one literal inside it.
enum { EG_STATEMENT_CAP = 65536, EG_LITERAL_CAP = 8200 };
enum { EG_MAX_OPS = 256 };

using eg_column = sx_table_column;
using eg_columns = sx_table_columns;
using eg_key = std::vector<std::string>;  // key column names in key order

// ---- names (eg_names.cpp)

// Appends name as a bracketed identifier, every "]" written twice. -1 (nothing appended) when
// the name holds a control byte, which no name the grid serves may hold.
int eg_quote_name(sx_text* t, const char* name);
bool eg_has_control_byte(const char* name);
// "[db].[schema].[table]" or "[schema].[table]" (db null) into out; -1 with the error text set
// when a name holds a control byte or the whole does not fit.
int eg_qualified_name(const char* db, const char* schema, const char* table, std::string* out);

// ---- the catalogue (eg_catalogue.cpp)

// A session opened in `database` (the thread's record reset first) with the grid's table read
// from the catalogue: every column of schema.table in column order, hidden ones (a temporal
// table's period) too, without a column set (its sparse columns are listed), and the
// primary-key column names in key order (empty: no key). Null with the reason when the session
// cannot be opened, the catalogue could not be read (db-lib's or the server's reason) or the
// table has no column ("table not found"): the grid never works on part of a table.
DBPROCESS* eg_open_table(const sx_conn* conn, const char* database, const char* schema,
                         const char* table, eg_columns* cols, eg_key* key);

// ---- literals (eg_literal.cpp)

// The T-SQL literal of a JSON value (null or none gives NULL) into out: 0, or -1 for a value
// that cannot be written whole (object, array, a string holding U+0000 or a control byte other
// than tab, LF and CR, or one too long for the buffer).
int lit_from_json(yyjson_val* v, char* out, size_t size);
// The literal of a JSON value for a column of the declared type (the catalogue's "int",
// "decimal(12,2)", "datetime2(3)", "varbinary(16)" ...; eg_typed_literal.cpp): numbers are the
// host's digits (a float column's with an exponent), date and time texts (ISO 8601 or db-lib's
// own, as the load answers them) become ISO literals every login language reads alike, "0x..."
// texts binary literals. 0; -1 as lit_from_json; -2 when the type cannot hold the value (a
// fraction for an integer, more digits than the scale, a date out of the type's range, a text
// longer than the column).
int lit_for_column(yyjson_val* v, const char* type, char* out, size_t size);

// ---- statements (eg_statement.cpp)

// The column of the given name: the exact spelling first, else the one column that matches
// with ASCII letters folded. -1 when none matches, -2 when several match only when folded.
int find_col_i(const eg_column* cols, int count, const char* name, size_t len);

struct eg_target {
  const eg_columns* cols;
  const eg_key* key;
  const char* full_name;  // "[db].[schema].[table]"
};

enum eg_build_outcome { EG_BUILT = 0, EG_REFUSED = 1, EG_CALL_FAILED = -1 };

// Builds the statement of operation n (from 1) into *out. A refusal writes its message into
// msg; a call failure sets the thread's error text.
eg_build_outcome eg_build_statement(const eg_target* t, yyjson_val* op, int n, std::string* out,
                                    char* msg, size_t msg_size);
