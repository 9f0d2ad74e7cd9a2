// SQL types of result columns: their names read (type_parse.cpp), their COLMETADATA entries
// and row values written (type_encode.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "test_server.h"
#include "wire.h"

namespace zts {

enum class TypeKind {
  kTinyInt, kSmallInt, kInt, kBigInt, kBit, kReal, kFloat, kSmallMoney, kMoney,
  kSmallDateTime, kDateTime, kDecimal, kNumeric, kChar, kVarChar, kNChar, kNVarChar,
  kBinary, kVarBinary, kText, kNText, kImage, kGuid, kDate, kTime, kDateTime2,
  kDateTimeOffset, kXml,
  kVariant,  // sql_variant: each cell names its base type, "int:42", "nvarchar(128):text"
};

struct ColType {
  TypeKind kind = TypeKind::kInt;
  int length = 0;     // characters (char types) or bytes (binary types) as declared
  bool max = false;   // (max): sent as a partially length-prefixed (PLP) value
  int precision = 0;  // decimal/numeric
  int scale = 0;      // decimal/numeric, time, datetime2, datetimeoffset
  bool nullable = true;
};

inline bool is_char_kind(TypeKind k) {
  return k == TypeKind::kChar || k == TypeKind::kVarChar || k == TypeKind::kNChar ||
         k == TypeKind::kNVarChar || k == TypeKind::kText || k == TypeKind::kNText;
}

inline bool is_unicode(TypeKind k) {
  return k == TypeKind::kNChar || k == TypeKind::kNVarChar || k == TypeKind::kNText;
}

// Parses "int", "nvarchar(50)", "decimal(10,2)", "varchar(max)", "datetime2(3)" ... (any case).
// False with a reason for an unknown type or bad arguments.
bool parse_type(const std::string& name, ColType* out, std::string* err);

// Appends one COLMETADATA column entry (user type, flags, TYPE_INFO, name).
void encode_column(Bytes& b, const ColType& t, const std::string& name, bool tds72);

// Appends one value of a ROW token. False with a reason when the text does not fit the type.
// Large values ((max), text, ntext, image, xml) are cut to `textsize` bytes (SET TEXTSIZE).
constexpr size_t kNoTextSize = SIZE_MAX;
bool encode_value(Bytes& b, const ColType& t, const Cell& cell, std::string* err,
                  size_t textsize = kNoTextSize);

// The five collation bytes of SQL_Latin1_General_CP1_CI_AS (code page 1252).
extern const uint8_t kCollation[5];

}  // namespace zts
