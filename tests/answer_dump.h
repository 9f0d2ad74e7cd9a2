// Every answer a test receives is kept as a file when ZELK_ANSWER_DIR names a folder; ctest
// then validates them all against docs/schemas (tests/schemas/validate_answers.py).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

namespace answer_dump {

inline void keep(const std::string& answer) {
  const char* dir = std::getenv("ZELK_ANSWER_DIR");
  // Helpers also hand the tests plain texts (script lines, titles): only objects are answers.
  if (!dir || !*dir || answer.rfind("{", 0) != 0) return;
  static std::atomic<unsigned> n{0};
  const std::string path = std::string(dir) + "/" + std::to_string(getpid()) + "-" +
                           std::to_string(n++) + ".json";
  std::ofstream(path, std::ios::binary) << answer;
}

}  // namespace answer_dump
