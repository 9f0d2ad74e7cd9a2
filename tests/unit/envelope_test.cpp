#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zelk_internal.h"

namespace {

std::string take(char* p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}

TEST(Envelope, UnknownErrorWhenEmpty) {
  sx_reset();
  EXPECT_EQ(take(sx_err_json()), R"({"ok":false,"error":"unknown error"})");
  EXPECT_STREQ(sx_err(), "");
}

}  // namespace
