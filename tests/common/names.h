// Names the tests share.
#pragma once

#include <string>

namespace testing_common {

// 128 characters of three bytes each (`ch`, one three-byte UTF-8 character, the euro sign
// unless given): the longest name SQL Server allows, at its longest in UTF-8.
inline std::string longest_name(const char* ch = "\xE2\x82\xAC") {
  std::string s;
  for (int i = 0; i < 128; ++i) s += ch;
  return s;
}

}  // namespace testing_common
