// Cell texts read into the numbers, dates and bytes a typed value is made of (type_parse.cpp);
// the encoders of type_encode.cpp build the wire form from these.
#pragma once

#include <cstdint>
#include <string>

namespace zts {

// An integer text in [lo, hi], decimal digits with an optional sign and nothing else.
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* v);

// A decimal text as an unscaled magnitude at `scale` digits after the point (half up).
bool parse_decimal(const std::string& s, int scale, bool* neg, unsigned __int128* mag);

// Days from 1970-01-01 (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

struct DateTimeParts {
  int64_t days = 0;        // from 1970-01-01
  int64_t ticks = 0;       // 100 ns units since midnight
  int offset_min = 0;      // datetimeoffset only
  bool has_offset = false;
};

// "2024-01-15", "2024-01-15 10:30:00.123", "2024-01-15T10:30", "10:30:00" (want_date false),
// optionally followed by " +02:00".
bool parse_datetime(const std::string& s, bool want_date, bool want_time, DateTimeParts* p);

// Hex digits, with or without "0x", appended to `out` as bytes.
bool parse_hex(const std::string& s, std::string* out);

// A uniqueidentifier text, braces and dashes optional, in its wire byte order.
bool parse_guid(const std::string& s, uint8_t g[16]);

}  // namespace zts
