// Replays the fuzz corpus (tests/fuzz/corpus/<name>/) through the fuzz entry points: every input
// a fuzzer ever kept, and every fault it found, stays a regression test of the ordinary build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz_entry.h"

namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

const FuzzTarget kTargets[] = {
    {"split_go", zelk_fuzz_split_go}, {"conn_parse", zelk_fuzz_conn_parse},
    {"escape", zelk_fuzz_escape},     {"text", zelk_fuzz_text},
    {"envelope", zelk_fuzz_envelope}, {"ops", zelk_fuzz_ops},
    {"literal", zelk_fuzz_literal},   {"job_control", zelk_fuzz_job_control},
    {"cell_text", zelk_fuzz_cell_text},
};

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PrintTo(const FuzzTarget& t, std::ostream* os) { *os << t.name; }

class FuzzCorpus : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputKeepsTheInvariants) {
  const fs::path dir = fs::path(ZELK_FUZZ_CORPUS_DIR) / GetParam().name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::vector<uint8_t> data = read_all(e.path());
    // An exactly sized copy, so that a sanitizer sees any read past the input.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
    std::copy(data.begin(), data.end(), copy.get());
    EXPECT_EQ(GetParam().entry(copy.get(), data.size()), 0) << e.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0) << "empty corpus " << dir;
}

INSTANTIATE_TEST_SUITE_P(All, FuzzCorpus, testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
