// The script of a table's whole definition: CREATE TABLE with its columns, primary key and
// UNIQUE constraints, then its defaults, checks and indexes, and last its foreign keys, so that
// the script runs before the tables it references exist. Every name is bracketed; definitions
// (defaults, checks, computed columns, filters) are written as the catalogue holds them.
#include "scripting/scripting.h"

#include <cstring>

namespace {

constexpr char kGoAfter[] = ";\r\nGO\r\n";

bool is_one_of(const char* type, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (strcmp(type, n) == 0) return true;
  }
  return false;
}

std::string length_text(int max_length) {
  return max_length == -1 ? "max" : std::to_string(max_length);
}

const char* referential_action(int code) {
  static const char* const kActions[] = {"NO ACTION", "CASCADE", "SET NULL", "SET DEFAULT"};
  return kActions[code];
}

std::string column_line(const zk_script_column& c) {
  std::string out = "    " + zk_script_bracketed(c.name.c_str());
  if (!c.computed.empty()) {
    // A computed column's type and nullability follow from its definition; only a persisted
    // one may say NOT NULL.
    out += " AS " + c.computed;
    if (c.persisted) out += c.nullable ? " PERSISTED" : " PERSISTED NOT NULL";
    return out;
  }
  out += " " + c.type;
  if (!c.collation.empty()) out += " COLLATE " + c.collation;
  if (c.sparse) out += " SPARSE";
  out += c.nullable ? " NULL" : " NOT NULL";
  if (c.identity) out += " IDENTITY(" + c.seed + "," + c.increment + ")";
  if (c.rowguid) out += " ROWGUIDCOL";
  return out;
}

// "[a] ASC, [b] DESC": an index's key columns; its included columns, when asked, bare.
std::string index_columns(const zk_script_index& ix, bool included) {
  std::string out;
  for (const zk_script_index_column& c : ix.columns) {
    if (c.included != included) continue;
    if (!out.empty()) out += ", ";
    out += zk_script_bracketed(c.name.c_str());
    if (!included) out += c.descending ? " DESC" : " ASC";
  }
  return out;
}

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : ", ") + zk_script_bracketed(n.c_str());
  return out;
}

const char* clustering(const zk_script_index& ix) {
  return ix.clustered ? "CLUSTERED" : "NONCLUSTERED";
}

bool is_constraint(const zk_script_index& ix) { return ix.primary_key || ix.unique_constraint; }

}  // namespace

std::string zk_script_declared_type(const char* type, const char* type_schema, bool user_defined,
                                    int max_length, int precision, int scale) {
  // An alias type carries its length itself.
  if (user_defined) return zk_script_bracketed(type_schema) + "." + zk_script_bracketed(type);
  const std::string name = type;
  if (is_one_of(type, {"varchar", "char", "varbinary", "binary"})) {
    return name + "(" + length_text(max_length) + ")";
  }
  if (is_one_of(type, {"nvarchar", "nchar"})) {
    return name + "(" + length_text(max_length == -1 ? -1 : max_length / 2) + ")";
  }
  if (is_one_of(type, {"decimal", "numeric"})) {
    return name + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
  }
  if (is_one_of(type, {"datetime2", "time", "datetimeoffset"})) {
    return name + "(" + std::to_string(scale) + ")";
  }
  // float(1) to float(24) is stored as real, its own type; float is float(53).
  if (name == "float" && precision != 53) return name + "(" + std::to_string(precision) + ")";
  return zk_script_type_text(type);
}

void zk_script_append_table_def(const std::string& table, const zk_script_table_def& def,
                                std::string* sql) {
  *sql += "CREATE TABLE " + table + " (\r\n";
  for (size_t i = 0; i < def.columns.size(); ++i) {
    *sql += column_line(def.columns[i]) + (i + 1 < def.columns.size() ? ",\r\n" : "\r\n");
  }
  for (const zk_script_index& ix : def.indexes) {
    if (!is_constraint(ix)) continue;
    *sql += "    , CONSTRAINT " + zk_script_bracketed(ix.name.c_str()) +
            (ix.primary_key ? " PRIMARY KEY " : " UNIQUE ") + clustering(ix) + " (" +
            index_columns(ix, false) + ")\r\n";
  }
  *sql += ");\r\nGO\r\n";
  const std::string alter = "ALTER TABLE " + table + " ADD CONSTRAINT ";
  for (const zk_script_default& d : def.defaults) {
    *sql += alter + zk_script_bracketed(d.name.c_str()) + " DEFAULT " + d.definition + " FOR " +
            zk_script_bracketed(d.column.c_str()) + kGoAfter;
  }
  for (const zk_script_check& c : def.checks) {
    *sql += alter + zk_script_bracketed(c.name.c_str()) + " CHECK " + c.definition + kGoAfter;
  }
  for (const zk_script_index& ix : def.indexes) {
    if (is_constraint(ix)) continue;
    *sql += std::string("CREATE ") + (ix.unique ? "UNIQUE " : "") + clustering(ix) + " INDEX " +
            zk_script_bracketed(ix.name.c_str()) + " ON " + table + " (" +
            index_columns(ix, false) + ")";
    const std::string included = index_columns(ix, true);
    if (!included.empty()) *sql += " INCLUDE (" + included + ")";
    if (!ix.filter.empty()) *sql += " WHERE " + ix.filter;
    *sql += kGoAfter;
  }
  for (const zk_script_foreign_key& f : def.foreign_keys) {
    *sql += alter + zk_script_bracketed(f.name.c_str()) + " FOREIGN KEY (" + name_list(f.columns) +
            ") REFERENCES " + zk_script_bracketed(f.ref_schema.c_str()) + "." +
            zk_script_bracketed(f.ref_table.c_str()) + " (" + name_list(f.ref_columns) + ")";
    if (f.on_delete != 0) *sql += std::string(" ON DELETE ") + referential_action(f.on_delete);
    if (f.on_update != 0) *sql += std::string(" ON UPDATE ") + referential_action(f.on_update);
    *sql += kGoAfter;
  }
}
