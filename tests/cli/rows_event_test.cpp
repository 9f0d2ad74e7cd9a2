// The rows event reader against a JSON parser: random texts written by yyjson, escapes that
// only other writers use (\/, \u00e9, surrogate pairs), and events of another shape refused.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <random>

#include "rows_event.h"
#include "stream_export.h"

namespace {

using zelk::RowsBuffer;
using zelk::RowsForm;

// Runs one event through the reader and returns the whole output as one string. Columns are named
// c0, c1 and so on, and "N" is the text for null. The callback empties the buffer after copying
// it; otherwise bytes already collected would be appended again at a later call. The verdict goes
// to ok, separately from the text.
std::string read_rows(const std::string& event, RowsForm form, size_t columns, bool* ok) {
  std::vector<std::string> names;
  for (size_t i = 0; i < columns; ++i) names.push_back("c" + std::to_string(i));
  const zelk::RowsLayout layout = zelk::rows_layout(form, "N", names);
  RowsBuffer out;
  std::string all;
  *ok = zelk::write_rows_event(event.data(), event.size(), layout, &out, [&](RowsBuffer* b) {
    all.append(b->data(), b->size());
    b->clear();
  });
  return all;
}

// The rows text is pasted in unescaped, so a test can hand the reader broken JSON as well as valid
// arrays.
std::string event_of(const std::string& rows) {
  return "{\"event\":\"rows\",\"batch\":1,\"result\":1,\"rows\":" + rows + "}";
}

// A text of random pieces: plain runs, the characters csv and tsv treat apart, controls,
// multi-byte and four-byte characters.
std::string random_text(std::mt19937& rng) {
  static const char* const kPieces[] = {"a", "plain text ", ",", "\"", "\r", "\n", "\t", "\\",
                                        "\x01", "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80", "/", "0123456789abcdef", ""};
  std::string s;
  // From 0 to 39 pieces, so empty texts occur too.
  const int n = int(rng() % 40);
  for (int i = 0; i < n; ++i) s += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
  return s;
}

TEST(RowsEvent, RandomTextsAsAJsonParserReadsThem) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(24);
  for (int round = 0; round < 300; ++round) {
    yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val* rows = yyjson_mut_arr(d);
    yyjson_mut_doc_set_root(d, rows);
    std::vector<std::vector<std::string>> texts;
    for (int r = 0; r < 3; ++r) {
      yyjson_mut_val* row = yyjson_mut_arr_add_arr(d, rows);
      texts.emplace_back();
      for (int c = 0; c < 4; ++c) {
        texts.back().push_back(random_text(rng));
        // The document needs its own copy: a later push_back may move the strings and leave a
        // borrowed pointer dangling.
        yyjson_mut_arr_add_strncpy(d, row, texts.back().back().data(), texts.back().back().size());
      }
    }
    char* json = yyjson_mut_write(d, 0, nullptr);
    const std::string event = event_of(json);
    free(json);
    yyjson_mut_doc_free(d);

    std::string csv, tsv;
    for (const auto& row : texts) {
      for (size_t c = 0; c < row.size(); ++c) {
        // The expected text comes from the single-field functions, so the event reader must agree
        // with them on quoting and escaping.
        csv += (c ? "," : "") + zelk::csv_field(row[c]);
        tsv += (c ? "\t" : "") + zelk::tsv_field(row[c]);
      }
      csv += "\r\n";
      tsv += "\n";
    }
    bool ok = false;
    EXPECT_EQ(read_rows(event, RowsForm::kCsv, 4, &ok), csv) << event;
    EXPECT_TRUE(ok);
    EXPECT_EQ(read_rows(event, RowsForm::kTsv, 4, &ok), tsv) << event;
    EXPECT_TRUE(ok);
  }
}

TEST(RowsEvent, EscapesOfOtherWritersAndShapesRefused) {
  bool ok = false;
  EXPECT_EQ(read_rows(event_of("[[\"a\\/b\",\"caf\\u00e9\",\"\\ud83d\\ude00\",\"\\u002c\"]]"),
                      RowsForm::kCsv, 4, &ok),
            "a/b,caf\xC3\xA9,\xF0\x9F\x98\x80,\",\"\r\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(read_rows(event_of("[]"), RowsForm::kCsv, 1, &ok), "");
  EXPECT_TRUE(ok);
  // The number keeps its spelling, while null becomes the layout's "N" and the booleans become 1
  // and 0.
  EXPECT_EQ(read_rows(event_of("[[null,true,false,-1.5e-7]]"), RowsForm::kTsv, 4, &ok),
            "N\t1\t0\t-1.5e-7\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(read_rows(event_of("[[null,true,\"x\"]]"), RowsForm::kJsonl, 3, &ok),
            "{\"c0\":null,\"c1\":true,\"c2\":\"x\"}\n");
  EXPECT_TRUE(ok);
  // Among these are half surrogate pairs, an unknown escape, an unclosed string, two values for
  // one column, a nested object and text after the array.
  for (const char* rows : {"[[\"\\ud83d\"]]", "[[\"\\ude00x\"]]", "[[\"\\q\"]]", "[[\"open]]",
                           "[[1,2]]", "[[nul]]", "[[1]", "[[{}]]", "[[1]]x", "[[1],]"}) {
    read_rows(event_of(rows), RowsForm::kCsv, 1, &ok);
    EXPECT_FALSE(ok) << rows;
  }
  read_rows("{\"event\":\"columns\",\"batch\":1}", RowsForm::kCsv, 1, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
