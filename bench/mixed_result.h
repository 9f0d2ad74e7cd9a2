// What the query and stream benchmarks share: one result of 8 mixed columns (int, bigint,
// nvarchar(40), float, decimal(18,4), datetime, bit, varbinary(16)) repeated as often as asked,
// and the process's memory figures from /proc.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "test_server.h"

namespace bench {

inline zts::ResultSet mixed_result(int64_t rows) {
  zts::ResultSet rs;
  rs.columns = {{"id", "int", false},         {"big", "bigint", true},
                {"name", "nvarchar(40)", true}, {"ratio", "float", true},
                {"amount", "decimal(18,4)", true}, {"at", "datetime", true},
                {"flag", "bit", true},          {"tag", "varbinary(16)", true}};
  rs.rows = {{"123456", "-9876543210", "Customer name for the benchmark", "0.125",
              "12345.6789", "2024-01-15 10:30:00.123", "1", "0x0102030405060708"}};
  rs.repeat = rows;
  return rs;
}

// A "/proc/self/status" figure in KiB ("VmRSS:", "VmHWM:"); -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = strlen(key);
  while (std::getline(f, line)) {
    if (line.compare(0, n, key) == 0) return atol(line.c_str() + n + 1);
  }
  return -1;
}

}  // namespace bench
