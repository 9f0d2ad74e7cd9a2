// The answer writer against yyjson itself: every number and string it writes must be the text
// yyjson writes for the same value, and a string yyjson refuses must be refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "test_util.h"
#include "exec/exec.h"

namespace {

// yyjson's text of one value, or "<refused>".
std::string yy_text(yyjson_mut_val* (*make)(yyjson_mut_doc*, const void*), const void* arg) {
  yyjson_mut_doc* d = yyjson_mut_doc_new(nullptr);
  yyjson_mut_doc_set_root(d, make(d, arg));
  char* s = yyjson_mut_write(d, 0, nullptr);
  yyjson_mut_doc_free(d);
  return s ? take_answer(s) : "<refused>";
}

std::string yy_real(double v) {
  return yy_text([](yyjson_mut_doc* d, const void* p) {
    return yyjson_mut_real(d, *static_cast<const double*>(p));
  }, &v);
}

std::string yy_str(const std::string& s) {
  return yy_text([](yyjson_mut_doc* d, const void* p) {
    const auto* t = static_cast<const std::string*>(p);
    return yyjson_mut_strn(d, t->data(), t->size());
  }, &s);
}

std::string my_real(double v) {
  char buf[40];
  return std::string(buf, zk_json_real(v, buf));
}

std::string my_str(const std::string& s) {
  zk_json_out o;
  zk_out_init(&o);
  zk_out_str(&o, s.data(), s.size());
  std::string r = o.invalid ? "<refused>" : std::string(o.buf, o.len);
  EXPECT_EQ(zk_json_str_valid(s.data(), s.size()), !o.invalid);
  zk_out_free(&o);
  return r;
}

TEST(JsonOut, RealsAreWrittenAsYyjsonWritesThem) {
  const double kEdges[] = {0.0, -0.0, 1.0, -1.0, 0.1, 0.125, 1e15, 1e16, 1e17, 1e20, 1e21, 1e22,
                           1e-5, 1e-6, 1e-7, 5e-324, 2.2250738585072014e-308,
                           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           123456789012345678.0, 9007199254740993.0, 0.30000000000000004,
                           12345.6789, 3.4028234663852886e38, 1.401298464324817e-45, 1e23,
                           999999999999999999999.0, 0.000001234, 100.0, 1234567.0};
  for (double v : kEdges) EXPECT_EQ(my_real(v), yy_real(v)) << v;
  std::mt19937_64 rng(14);
  int checked = 0;
  for (int i = 0; i < 300000; ++i) {
    double v;
    if (i % 3 == 0) {
      const uint64_t bits = rng();
      memcpy(&v, &bits, 8);
      if (!std::isfinite(v)) continue;
    } else if (i % 3 == 1) {
      v = double(int64_t(rng() % 20000001) - 10000000) / std::pow(10.0, double(rng() % 12));
    } else {
      const float f = float(int32_t(rng())) * std::pow(2.0f, float(int(rng() % 60) - 30));
      v = double(f);
    }
    ASSERT_EQ(my_real(v), yy_real(v)) << v;
    ++checked;
  }
  EXPECT_GT(checked, 250000);
}

// Decimals of up to 17 digits with up to 12 places, and the doubles just beside them: the
// values typed as decimals, where a shortcut for short digits would go wrong first.
TEST(JsonOut, DecimalLikeRealsAndTheirNeighbours) {
  std::mt19937_64 rng(27);
  const uint64_t kSpans[] = {10, 1000, 99999999, 999999999999999ull, 1000000000000000ull,
                             9007199254740992ull, 99999999999999999ull};
  for (int i = 0; i < 200000; ++i) {
    const uint64_t m = rng() % kSpans[size_t(i) % std::size(kSpans)] + 1;
    const double v = double(m) / std::pow(10.0, double(rng() % 13));
    for (double w : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, 1e300)}) {
      ASSERT_EQ(my_real(w), yy_real(w)) << w;
    }
  }
}

// Every one- and two-byte text, every three-byte lead with every second byte, every four-byte
// lead with every second byte, each between ASCII neighbours.
TEST(JsonOut, StringsAreEscapedAndRefusedAsYyjsonDoes) {
  for (int a = 0; a < 256; ++a) {
    const std::string one(1, char(a));
    ASSERT_EQ(my_str("x" + one + "y"), yy_str("x" + one + "y")) << a;
    for (int b = 0; b < 256; ++b) {
      const std::string two = one + char(b);
      ASSERT_EQ(my_str(two), yy_str(two)) << a << " " << b;
      if (a >= 0xE0) {
        for (int c : {0x00, 0x7F, 0x80, 0xBF, 0xC0}) {
          const std::string three = two + char(c);
          ASSERT_EQ(my_str(three), yy_str(three)) << a << " " << b << " " << c;
          if (a >= 0xF0) {
            for (int d : {0x41, 0x80, 0xBF}) {
              const std::string four = three + char(d);
              ASSERT_EQ(my_str(four), yy_str(four)) << a << " " << b << " " << c << " " << d;
            }
          }
        }
      }
    }
  }
  // Each byte at each place of a text long enough for the eight-byte steps.
  for (int a = 0; a < 256; ++a) {
    for (size_t at = 0; at < 17; ++at) {
      std::string t(17, 'k');
      t[at] = char(a);
      ASSERT_EQ(my_str(t), yy_str(t)) << a << " at " << at;
    }
  }
  // Texts of every length up to 24, one byte of each kind at each place: the short, the
  // eight-byte and the overlapping last steps of the plain-ASCII check.
  for (size_t len = 0; len <= 24; ++len) {
    ASSERT_EQ(my_str(std::string(len, 'q')), yy_str(std::string(len, 'q'))) << len;
    for (size_t at = 0; at < len; ++at) {
      for (int a : {0x00, 0x1F, 0x20, 0x22, 0x5C, 0x7E, 0x7F, 0x80, 0xC3, 0xFF}) {
        std::string t(len, 'q');
        t[at] = char(a);
        ASSERT_EQ(my_str(t), yy_str(t)) << a << " at " << at << " of " << len;
      }
    }
  }
  const std::string mixed = "é\"\\/\b\f\n\r\t\x01\x1f\x7f\xe2\x80\xa8 \xf0\x9f\x98\x80";
  EXPECT_EQ(my_str(mixed), yy_str(mixed));
  EXPECT_EQ(my_str(std::string("a\0b", 3)), "\"a\\u0000b\"");
  // A long text is written in pieces; a character across a piece's end stays whole.
  const std::string long_text = repeat("ab\xc3\xa9\n\"", 5000) + "\xff";
  EXPECT_EQ(my_str(long_text.substr(0, long_text.size() - 1)),
            yy_str(long_text.substr(0, long_text.size() - 1)));
  EXPECT_EQ(my_str(long_text), "<refused>");
}

// A document whose row arrays stand as markers, spliced, is the document with the arrays in it.
TEST(JsonOut, SplicedRowsAreTheDocumentsOwn) {
  auto build = [](bool markers, zk_json_out* rows, const char* cell) {
    yyjson_mut_doc* doc = zk_new_doc();
    yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
    yyjson_mut_val* sets = yyjson_mut_obj_add_arr(doc, root, "sets");
    for (int k = 0; k < 3; ++k) {
      yyjson_mut_val* set = yyjson_mut_arr_add_obj(doc, sets);
      yyjson_mut_obj_add_str(doc, set, "name", "s\x01");  // a control byte in a string
      if (markers) {
        yyjson_mut_obj_add_val(doc, set, "rows", yyjson_mut_rawn(doc, zk_rows_marker, 1));
        zk_out_char(rows, '[');
        for (int r = 0; r < k; ++r) {
          if (r) zk_out_char(rows, ',');
          zk_out_char(rows, '[');
          zk_out_str(rows, cell, strlen(cell));
          zk_out_char(rows, ']');
        }
        zk_out_char(rows, ']');
        zk_out_end_segment(rows);
      } else {
        yyjson_mut_val* arr = yyjson_mut_obj_add_arr(doc, set, "rows");
        for (int r = 0; r < k; ++r) {
          yyjson_mut_val* row = yyjson_mut_arr_add_arr(doc, arr);
          yyjson_mut_arr_add_str(doc, row, cell);
        }
      }
      yyjson_mut_obj_add_bool(doc, set, "truncated", false);
    }
    yyjson_mut_obj_add_null(doc, root, "error");
    return doc;
  };
  zk_json_out rows;
  zk_out_init(&rows);
  const std::string want = take_answer(zk_finish_doc(build(false, nullptr, "v\"é")));
  EXPECT_EQ(take_answer(zk_finish_spliced(build(true, &rows, "v\"é"), &rows)), want);
  EXPECT_EQ(rows.buf, nullptr);  // freed or handed over

  // A row text that is not UTF-8 is refused as the writer refuses it in a document.
  zk_reset();
  const std::string refused = take_answer(zk_finish_doc(build(false, nullptr, "v\xff")));
  zk_reset();
  zk_out_init(&rows);
  EXPECT_EQ(take_answer(zk_finish_spliced(build(true, &rows, "v\xff"), &rows)), refused);
  EXPECT_EQ(refused, envelope("answer holds text that is not valid UTF-8"));
}

}  // namespace
