// The error envelope and the writing of answers, including every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../common/failing_alloc.h"
#include "test_util.h"
#include "zelk_core.h"
#include "exec/exec.h"

namespace {

using testing_common::AlcScope;
using testing_common::FailingAlc;

TEST(Envelope, EscapesTheErrorText) {
  struct Case {
    const char* error;
    const char* json;
  } const cases[] = {
      {"conn_json is required", R"({"ok":false,"error":"conn_json is required"})"},
      {"name \"x\"", R"({"ok":false,"error":"name \"x\""})"},
      {"C:\\dir", R"({"ok":false,"error":"C:\\dir"})"},
      {"a\nb\tc\rd", R"({"ok":false,"error":"a\nb\tc\rd"})"},
      {"bell\x01 us\x1f", R"({"ok":false,"error":"bell\u0001 us\u001F"})"},
      {"caf\xC3\xA9", "{\"ok\":false,\"error\":\"caf\xC3\xA9\"}"},
      // Bytes that are not UTF-8 (a stray byte, a lone continuation, an overlong form, a
      // surrogate, a cut sequence) would make the writer refuse the envelope: shown as '?'.
      {"view \xFF!", R"({"ok":false,"error":"view ?!"})"},
      {"a\x80" "b", R"({"ok":false,"error":"a?b"})"},
      {"\xC0\xAF", R"({"ok":false,"error":"??"})"},
      {"\xED\xA0\x80", R"({"ok":false,"error":"???"})"},
      {"end \xE2\x82", R"({"ok":false,"error":"end ??"})"},
      {"\xF0\x9F\x98\x80 ok", "{\"ok\":false,\"error\":\"\xF0\x9F\x98\x80 ok\"}"},
  };
  for (const auto& c : cases) {
    zk_reset();
    // The text goes in as an argument, not as the format, so a percent sign in a new row would be
    // plain text.
    zk_seterr("%s", c.error);
    EXPECT_EQ(take_answer(zk_err_json()), c.json) << c.error;
  }
}

TEST(Envelope, UnknownErrorWhenNoTextWasRecorded) {
  zk_reset();
  EXPECT_EQ(take_answer(zk_err_json()), envelope("unknown error"));
  // "unknown error" is put in while the envelope is written and is not recorded: both accessors
  // still answer the empty text afterwards.
  EXPECT_STREQ(zk_err(), "");
  EXPECT_STREQ(zelk_core_last_error(), "");
}

TEST(Envelope, LastErrorIsEmptyOnAFreshThread) {
  std::string seen = "unset";
  // The text is copied into seen while the thread is still running, and join comes before the
  // comparison, so nothing is read from a thread that has ended.
  std::thread([&] { seen = zelk_core_last_error(); }).join();
  EXPECT_EQ(seen, "");
}

TEST(FinishDoc, WritesMinifiedAndRefusesInvalidUtf8WithAReason) {
  zk_reset();
  yyjson_mut_doc* doc = zk_new_doc();
  ASSERT_NE(doc, nullptr);
  yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
  yyjson_mut_obj_add_bool(doc, root, "ok", true);
  yyjson_mut_obj_add_null(doc, root, "error");
  EXPECT_EQ(take_answer(zk_finish_doc(doc)), R"({"ok":true,"error":null})");

  doc = zk_new_doc();
  root = yyjson_mut_doc_get_root(doc);
  // The bytes E2 82 begin a three-byte character whose last byte is absent. The document accepts
  // them; the failure comes when it is written, and the error envelope takes the place of the
  // answer.
  yyjson_mut_obj_add_strcpy(doc, root, "text", "cut \xE2\x82");
  EXPECT_EQ(take_answer(zk_finish_doc(doc)),
            envelope("answer holds text that is not valid UTF-8"));

  // Clears the UTF-8 error, so the text expected below can only be the one recorded next.
  zk_reset();
  zk_seterr("earlier failure");
  EXPECT_EQ(take_answer(zk_finish_doc(nullptr)), envelope("earlier failure"));
}


// Builds an ordinary answer under allocation failure N; returns the text and whether it came from
// the document allocator (then exactly one allocation, the text, is still held).
struct OomRun {
  std::string answer;
  // False means that fail_at lay beyond the last allocation, which is how the loops below know
  // they are done.
  bool any_failure;
  long live_after_free;
};

// Runs make with allocation number fail_at, counted from 0, set to fail, and reports what came out
// and how many blocks were left.
template <class Make>
OomRun run_with_failure(long fail_at, Make make) {
  FailingAlc f(fail_at);
  OomRun r{};
  {
    // The failing allocator is in force for the inner block alone; the counters are read after it
    // has ended.
    AlcScope scope(&f.alc);
    char* out = make();
    r.answer = out ? out : "<null>";
    bool from_alc = out && r.answer != zk_fallback_answer;
    free(out);
    // free() does not pass through the allocator's own counter, so the text's block is taken off
    // by hand. The fallback was not allocated there and must not be subtracted.
    if (from_alc) --f.live;
  }
  r.any_failure = f.failed;
  r.live_after_free = f.live;
  return r;
}

TEST(OutOfMemory, EveryAllocationOfTheEnvelopeFailingInTurn) {
  const std::string full = envelope("disk \\\"full\\\"");
  bool reached_end = false;
  // Moves the failure along by one allocation until a run meets none. The 64 is a ceiling against
  // an endless loop, and reached_end catches a loop that stopped there.
  for (long n = 0; n < 64 && !reached_end; ++n) {
    OomRun r = run_with_failure(n, [] {
      zk_reset();
      zk_seterr("disk \"full\"");
      return zk_err_json();
    });
    EXPECT_EQ(r.live_after_free, 0) << "allocation " << n;
    EXPECT_STREQ(zk_err(), "disk \"full\"") << "the envelope's own failure leaves the text";
    if (!r.any_failure) {
      EXPECT_EQ(r.answer, full);
      reached_end = true;
    } else {
      EXPECT_EQ(r.answer, zk_fallback_answer) << "allocation " << n;
    }
  }
  EXPECT_TRUE(reached_end);
}

TEST(OutOfMemory, EveryAllocationOfAnAnswerFailingInTurn) {
  // The text is long enough that writing needs further allocations, which adds failure points
  // after the document is complete.
  const std::string big(5000, 'v');  // makes the writer grow its buffer
  const std::string full = R"({"ok":true,"rows":[1,2,3],"text":")" + big + R"(","error":null})";
  bool reached_end = false;
  for (long n = 0; n < 64 && !reached_end; ++n) {
    OomRun r = run_with_failure(n, [&]() -> char* {
      zk_reset();
      yyjson_mut_doc* doc = zk_new_doc();
      if (!doc) return zk_finish_doc(nullptr);
      yyjson_mut_val* root = yyjson_mut_doc_get_root(doc);
      yyjson_mut_val* rows = yyjson_mut_arr(doc);
      // The chain stops at the first call that fails, leaving a partly built document for the
      // branch below to free.
      bool built = yyjson_mut_obj_add_bool(doc, root, "ok", true) && rows &&
                   yyjson_mut_arr_add_int(doc, rows, 1) && yyjson_mut_arr_add_int(doc, rows, 2) &&
                   yyjson_mut_arr_add_int(doc, rows, 3) &&
                   yyjson_mut_obj_add_val(doc, root, "rows", rows) &&
                   yyjson_mut_obj_add_strcpy(doc, root, "text", big.c_str()) &&
                   yyjson_mut_obj_add_null(doc, root, "error");
      if (!built) {
        yyjson_mut_doc_free(doc);
        zk_seterr("out of memory");
        return zk_err_json();
      }
      // The lambda does not free the document after this call, so the count of 0 below holds only
      // if zk_finish_doc released it, on failure too.
      return zk_finish_doc(doc);
    });
    EXPECT_EQ(r.live_after_free, 0) << "allocation " << n;
    if (!r.any_failure) {
      EXPECT_EQ(r.answer, full);
      reached_end = true;
    } else {
      // Which one appears depends on where the failure fell: the envelope if it could still be
      // built, otherwise the fixed fallback.
      EXPECT_TRUE(r.answer == envelope("out of memory") || r.answer == zk_fallback_answer)
          << "allocation " << n << ": " << r.answer;
    }
  }
  EXPECT_TRUE(reached_end);
}

}  // namespace
