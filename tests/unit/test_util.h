// Small helpers shared by the unit tests.
#pragma once

#include <cstdlib>
#include <string>

#include "../common/envelope.h"

// Takes ownership of a returned answer and gives it back as a string ("<null>" for null).
inline std::string take_answer(char* p) {
  std::string s = p ? p : "<null>";
  free(p);
  return s;
}


inline std::string repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}
