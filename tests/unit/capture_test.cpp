// The capture record and the db-lib handlers, driven with made-up arguments.
#include <elf.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "zelk_core.h"
#include "exec/exec.h"

namespace {

// The handlers take char*, as db-lib declares them, so literals lose their const here; a handler
// must not write through these pointers. Null stays null.
char* txt(const char* s) { return const_cast<char*>(s); }

constexpr const char* kGeneric = "General SQL Server error: Check messages from the SQL Server";

// The record belongs to the thread and outlives one test, so each test starts with zk_reset;
// otherwise texts and counts of the test before would still be there.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override { zk_reset(); }
  zk_capture* cap() { return zk_cap(); }
};

// One call of the error handler. An empty `expected` also means that nothing is recorded: the test
// derives has_error and last_dberr from it.
struct ErrCase {
  const char* name;
  int severity;
  int dberr;
  int oserr;
  const char* dberrstr;
  const char* oserrstr;
  const char* expected;  // error text after the call
  // Not tied to the text being recorded: severity 9 with 20004 stores an error but leaves this 0.
  // Severities 11 and 16 set it, and 20009 does so even at severity 9.
  int failed;
};

TEST_F(Capture, ErrorHandlerFormats) {
  // The OS text, not the OS number, chooses the form: oserr 0 with "Success" gives "(dberr=20003,
  // oserr=0: Success)", while null or "" gives the short "(dberr=20018)".
  const ErrCase cases[] = {
      {"db-lib's own error carries the os text", 9, 20004, 104, "Read from the server failed",
       "Connection reset by peer",
       "Read from the server failed (dberr=20004, oserr=104: Connection reset by peer)", 0},
      {"os number 0 still takes the long form", 6, 20003, 0, "Timed out", "Success",
       "Timed out (dberr=20003, oserr=0: Success)", 0},
      {"cannot connect fails at severity 9", 9, 20009, 111, "Unable to connect",
       "Connection refused", "Unable to connect (dberr=20009, oserr=111: Connection refused)", 1},
      {"server error follow-up has no os text", 16, 20018, 0, kGeneric, nullptr,
       "General SQL Server error: Check messages from the SQL Server (dberr=20018)", 1},
      {"empty os text takes the short form", 11, 20018, 0, "x", "", "x (dberr=20018)", 1},
      {"severity 10 does not fail", 10, 20100, 0, "warn", nullptr, "warn (dberr=20100)", 0},
      {"null db-lib text records nothing", 16, 20018, 0, nullptr, "ignored", "", 0},
  };
  for (const auto& c : cases) {
    // Without this the null-text row would still find the text and number of the row before it.
    zk_reset();
    // INT_CANCEL makes the db-lib call that met the error return FAIL to its caller; it is the
    // answer for rows that record nothing too.
    EXPECT_EQ(zk_err_handler(nullptr, c.severity, c.dberr, c.oserr, txt(c.dberrstr),
                             txt(c.oserrstr)),
              INT_CANCEL)
        << c.name;
    EXPECT_STREQ(zk_err(), c.expected) << c.name;
    EXPECT_EQ(cap()->failed, c.failed) << c.name;
    EXPECT_EQ(cap()->has_error, c.expected[0] ? 1 : 0) << c.name;
    EXPECT_EQ(cap()->last_dberr, c.expected[0] ? c.dberr : 0) << c.name;
    EXPECT_EQ(cap()->last_msgno, 0) << c.name;
    EXPECT_EQ(cap()->msg_count, 0) << c.name;
  }
}

// A dead session (20047) only follows from an earlier loss, so its text must not replace the
// reason already stored. The number and the flag still follow the later call: last_dberr becomes
// 20047, and severity 11 sets failed, which the first call at severity 9 leaves 0.
TEST_F(Capture, ALostSessionKeepsTheReasonItWasLost) {
  zk_err_handler(nullptr, 9, 20017, 0, txt("Unexpected EOF from the server"), txt("Success"));
  zk_err_handler(nullptr, 11, 20047, 0, txt("DBPROCESS is dead or not enabled"), txt("Success"));
  EXPECT_STREQ(zk_err(), "Unexpected EOF from the server (dberr=20017, oserr=0: Success)");
  EXPECT_EQ(cap()->last_dberr, 20047);
  EXPECT_EQ(cap()->failed, 1);
  // Without an earlier reason the dead session is the reason.
  zk_reset();
  zk_err_handler(nullptr, 11, 20047, 0, txt("DBPROCESS is dead or not enabled"), nullptr);
  EXPECT_STREQ(zk_err(), "DBPROCESS is dead or not enabled (dberr=20047)");
}

struct MsgCase {
  const char* name;
  int number;
  int state;
  int severity;
  const char* text;
  int line;
  // 2 for what counts as an error, otherwise 0, also for a null text at severity 16.
  int ret;
  const char* type;  // null: nothing stored
  const char* error;
  int failed;
};

TEST_F(Capture, MessageHandlerTypesAndSkips) {
  // Errors begin at severity 11: 10 is stored as "info", 11 as "error". 20009 is the exception, an
  // error at severity 9. 5701 and 5703 only announce a changed database or language and leave no
  // entry.
  const MsgCase cases[] = {
      {"PRINT output", 0, 1, 0, "hello", 3, 0, "print", "", 0},
      {"informational", 5704, 1, 10, "changed setting", 1, 0, "info", "", 0},
      {"database context notice skipped", 5701, 2, 0, "Changed database context", 1, 0, nullptr,
       "", 0},
      {"language notice skipped", 5703, 1, 0, "Changed language setting", 1, 0, nullptr, "", 0},
      {"server error", 208, 1, 16, "Invalid object name 'x'.", 2, 2, "error",
       "Invalid object name 'x'. (msg 208, severity 16, state 1, line 2)", 1},
      {"severity 11 is an error", 50000, 3, 11, "raised", 7, 2, "error",
       "raised (msg 50000, severity 11, state 3, line 7)", 1},
      {"cannot connect at low severity", 20009, 0, 9, "no server", 0, 2, "error",
       "no server (msg 20009, severity 9, state 0, line 0)", 1},
      {"null text records nothing", 208, 1, 16, nullptr, 1, 0, nullptr, "", 0},
  };
  for (const auto& c : cases) {
    zk_reset();
    // The handler takes state before severity, the reverse of zk_add_msg. The server and procedure
    // names given here appear in none of the expected texts.
    EXPECT_EQ(zk_msg_handler(nullptr, c.number, c.state, c.severity, txt(c.text), txt("srv"),
                             txt("proc"), c.line),
              c.ret)
        << c.name;
    EXPECT_STREQ(zk_err(), c.error) << c.name;
    EXPECT_EQ(cap()->failed, c.failed) << c.name;
    // The number is kept for decisions, also for messages that are not recorded.
    EXPECT_EQ(cap()->last_msgno, c.text ? c.number : 0) << c.name;
    EXPECT_EQ(cap()->last_dberr, 0) << c.name;
    // Rows without a type stop here, since msgs[0] holds nothing of theirs. They still differ in
    // last_msgno: 5701 keeps its number, the null text leaves 0.
    if (!c.type) {
      EXPECT_EQ(cap()->msg_count, 0) << c.name;
      continue;
    }
    ASSERT_EQ(cap()->msg_count, 1) << c.name;
    const zk_msg& m = cap()->msgs[0];
    EXPECT_STREQ(m.type, c.type) << c.name;
    EXPECT_EQ(m.number, c.number) << c.name;
    EXPECT_EQ(m.severity, c.severity) << c.name;
    EXPECT_EQ(m.state, c.state) << c.name;
    EXPECT_EQ(m.line, c.line) << c.name;
    EXPECT_EQ(m.rows_affected, 0) << c.name;
    EXPECT_STREQ(m.text, c.text) << c.name;
  }
}

// Informational messages stop at ZK_MAX_INFO_MSGS; errors still find room after them, up to
// ZK_MAX_MSGS in all. Every message that found none is counted.
TEST_F(Capture, PastTheInformationalCapErrorsAreStillKept) {
  // The loop index goes in as the line number, so a stored entry tells which call it came from.
  // 300 has to stay above ZK_MAX_INFO_MSGS, or nothing would be dropped.
  for (int i = 0; i < 300; ++i) zk_msg_handler(nullptr, 0, 1, 0, txt("p"), nullptr, nullptr, i);
  EXPECT_EQ(cap()->msg_count, ZK_MAX_INFO_MSGS);
  EXPECT_EQ(cap()->msgs[ZK_MAX_INFO_MSGS - 1].line, ZK_MAX_INFO_MSGS - 1);
  EXPECT_EQ(cap()->msgs_dropped, 300 - ZK_MAX_INFO_MSGS);
  EXPECT_EQ(zk_msg_handler(nullptr, 547, 1, 16, txt("conflict"), nullptr, nullptr, 9), 2);
  EXPECT_EQ(cap()->msg_count, ZK_MAX_INFO_MSGS + 1);
  EXPECT_STREQ(cap()->msgs[ZK_MAX_INFO_MSGS].text, "conflict");
  EXPECT_EQ(cap()->failed, 1);
  EXPECT_STREQ(zk_err(), "conflict (msg 547, severity 16, state 1, line 9)");
  // Errors fill the rest; past it they are counted too, and the first error's text stays.
  for (int i = 0; i < 100; ++i) zk_msg_handler(nullptr, 50000 + i, 1, 16, txt("e"), nullptr, nullptr, 1);
  EXPECT_EQ(cap()->msg_count, ZK_MAX_MSGS);
  // Dropped informational messages plus dropped errors: 101 errors were sent, the conflict and
  // these 100, and ZK_MAX_MSGS - ZK_MAX_INFO_MSGS of them found room. The sum holds only while
  // that room is at most 101.
  EXPECT_EQ(cap()->msgs_dropped, 300 - ZK_MAX_INFO_MSGS + 101 - (ZK_MAX_MSGS - ZK_MAX_INFO_MSGS));
  // The generic text replaces the stored error text, and zk_err_msg then finds the conflict among
  // the entries. It is still there because a full list turns away the newcomer, not an old entry.
  zk_err_handler(nullptr, 16, SYBESMSG, 0, txt(kGeneric), nullptr);
  EXPECT_STREQ(zk_err_msg(), "conflict (msg 547, severity 16, state 1, line 9)");
}

TEST_F(Capture, CutsKeepWholeCharacters) {
  // Message text: 1023 bytes at most.
  std::string ascii(2000, 'm');
  zk_add_msg("info", 1, 0, 0, 0, 0, ascii.c_str());
  EXPECT_EQ(std::string(cap()->msgs[0].text), ascii.substr(0, 1023));
  std::string accents = repeat("\xC3\xA9", 1000);  // 1023 would split the 512th "é"
  // Each "é" takes two bytes, so 511 of them fill 1022 bytes; a 1023rd byte would be half a
  // character and make the text invalid UTF-8.
  zk_add_msg("info", 1, 0, 0, 0, 0, accents.c_str());
  EXPECT_EQ(std::string(cap()->msgs[1].text), accents.substr(0, 1022));
  // Type: 7 bytes; null text is stored empty.
  zk_add_msg("information", 1, 0, 0, 0, 5, nullptr);
  EXPECT_STREQ(cap()->msgs[2].type, "informa");
  EXPECT_STREQ(cap()->msgs[2].text, "");
  EXPECT_EQ(cap()->msgs[2].rows_affected, 5);

  // Error text: 2047 bytes at most.
  std::string long_ascii(3000, 'e');
  zk_seterr("%s", long_ascii.c_str());
  EXPECT_EQ(std::string(zk_err()), long_ascii.substr(0, 2047));
  std::string euros = repeat("\xE2\x82\xAC", 1000);  // 2046 = 682 whole euros
  // 2047 is 682 * 3 + 1: the odd byte is given up rather than kept as the start of a 683rd euro
  // sign.
  zk_seterr("%s", euros.c_str());
  EXPECT_EQ(std::string(zk_err()), euros.substr(0, 2046));
  // A long non-ASCII error still makes a valid envelope.
  EXPECT_EQ(take_answer(zk_err_json()), envelope(euros.substr(0, 2046)));
}

// The argument may point into the very text that zk_seterr is about to replace, so the new text
// has to be complete before the old one is overwritten; the printf family leaves overlapping
// source and target undefined.
TEST_F(Capture, SetErrorMayQuoteItsOwnText) {
  zk_seterr("first");
  zk_seterr("%s, then %s", zk_err(), "second");
  EXPECT_STREQ(zk_err(), "first, then second");
}

// One event before the error text is asked for; `kind` chooses the function that receives it.
// kLibErr uses only the text, so its number and severity are 0.
struct RefineStep {
  enum Kind { kMsg, kDbErr, kLibErr } kind;
  int number;
  int severity;
  const char* text;
};

struct RefineCase {
  const char* name;
  std::vector<RefineStep> steps;
  const char* expected;
};

// Only the generic text gives way. A specific text from db-lib or the library stays even after a
// stored server error, and of several server errors the earliest is named: 102 here, not the later
// 208.
TEST_F(Capture, RefinementPrefersTheFirstServerError) {
  const RefineCase cases[] = {
      {"server error then db-lib's generic text",
       {{RefineStep::kMsg, 208, 16, "Invalid object name 't'."},
        {RefineStep::kDbErr, 20018, 16, kGeneric}},
       "Invalid object name 't'. (msg 208, severity 16, state 1, line 4)"},
      {"two server errors name the first",
       {{RefineStep::kMsg, 0, 0, "printed"},
        {RefineStep::kMsg, 102, 15, "Incorrect syntax."},
        {RefineStep::kDbErr, 20018, 15, kGeneric},
        {RefineStep::kMsg, 208, 16, "Invalid object name 't'."},
        {RefineStep::kDbErr, 20018, 16, kGeneric}},
       "Incorrect syntax. (msg 102, severity 15, state 1, line 4)"},
      {"the library's own text stays",
       {{RefineStep::kMsg, 208, 16, "Invalid object name 't'."},
        {RefineStep::kLibErr, 0, 0, "dbcmd() failed"}},
       "dbcmd() failed"},
      {"db-lib's own text stays",
       {{RefineStep::kMsg, 208, 16, "Invalid object name 't'."},
        {RefineStep::kDbErr, 20004, 9, "Read from the server failed"}},
       "Read from the server failed (dberr=20004)"},
      {"generic text without an error message stays",
       {{RefineStep::kMsg, 0, 0, "printed"}, {RefineStep::kDbErr, 20018, 16, kGeneric}},
       "General SQL Server error: Check messages from the SQL Server (dberr=20018)"},
      {"no flag, no refinement", {}, ""},
  };
  for (const auto& c : cases) {
    zk_reset();
    for (const auto& s : c.steps) {
      if (s.kind == RefineStep::kMsg) {
        zk_msg_handler(nullptr, s.number, 1, s.severity, txt(s.text), nullptr, nullptr, 4);
      } else if (s.kind == RefineStep::kDbErr) {
        zk_err_handler(nullptr, s.severity, s.number, 0, txt(s.text), nullptr);
      } else {
        zk_seterr("%s", s.text);
      }
    }
    EXPECT_STREQ(zk_err_msg(), c.expected) << c.name;
  }
}

TEST_F(Capture, RefinementNeedsAFlagAndAnErrorEntry) {
  // An "error" entry alone, with neither flag set, changes nothing.
  zk_add_msg("error", 208, 16, 1, 1, 0, "Invalid object name 't'.");
  zk_refine_err_from_msg();
  EXPECT_STREQ(zk_err(), "");
  // The failure flag with an empty text takes the entry; an empty entry text is passed over.
  zk_reset();
  zk_add_msg("error", 1, 16, 1, 1, 0, "");
  zk_add_msg("error", 208, 16, 1, 1, 0, "Invalid object name 't'.");
  // Set by hand because zk_add_msg stores an entry without touching the flag; the flag is what
  // lets refinement act on an empty error text.
  cap()->failed = 1;
  EXPECT_STREQ(zk_err_msg(), "Invalid object name 't'. (msg 208, severity 16, state 1, line 1)");
  // zk_err never refines; the envelope does.
  zk_reset();
  zk_msg_handler(nullptr, 208, 1, 16, txt("gone"), nullptr, nullptr, 1);
  zk_err_handler(nullptr, 16, 20018, 0, txt(kGeneric), nullptr);
  EXPECT_STREQ(zk_err(),
               "General SQL Server error: Check messages from the SQL Server (dberr=20018)");
  EXPECT_EQ(take_answer(zk_err_json()),
            envelope("gone (msg 208, severity 16, state 1, line 1)"));
}

TEST_F(Capture, InstallsBothHandlers) {
  zk_install_handlers();
  // dberrhandle and dbmsghandle return the handler they replace, so this check also takes both
  // handlers out.
  EXPECT_EQ(dberrhandle(nullptr), &zk_err_handler);
  EXPECT_EQ(dbmsghandle(nullptr), &zk_msg_handler);
  // The handlers are process-wide, so they are put back for the tests that run after this one.
  dberrhandle(zk_err_handler);
  dbmsghandle(zk_msg_handler);
}

TEST_F(Capture, ThreadsKeepTheirOwnRecords) {
  std::latch written(2);
  std::string seen[2];
  int counts[2] = {0, 0};
  auto worker = [&](int id) {
    zk_reset();
    zk_seterr("error of thread %d", id);
    // Thread 0 stores one entry and thread 1 two, so a shared or swapped record shows in the
    // counts as well as in the texts.
    for (int i = 0; i <= id; ++i) zk_add_msg("info", id, 0, 0, i, 0, "m");
    written.arrive_and_wait();  // both records are written before either is read
    seen[id] = zk_err();
    counts[id] = zk_cap()->msg_count;
  };
  zk_seterr("main thread");
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(seen[0], "error of thread 0");
  EXPECT_EQ(seen[1], "error of thread 1");
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 2);
  EXPECT_STREQ(zk_err(), "main thread");
}

// The size of the thread-local storage the shared library asks of every thread, or -1.
long tls_size(const char* path) {
  std::ifstream f(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!f.read(reinterpret_cast<char*>(&eh), sizeof eh)) return -1;
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // Steps by the entry size that the header states. With a table at offset 64 and entries of 56
    // bytes, entry 2 is read at 64 + 2 * 56 = 176.
    f.seekg(std::streamoff(eh.e_phoff + size_t(i) * eh.e_phentsize));
    if (!f.read(reinterpret_cast<char*>(&ph), sizeof ph)) return -1;
    // p_memsz includes the zero-initialised thread-locals; p_filesz would leave them out, although
    // they take room in every thread as well.
    if (ph.p_type == PT_TLS) return long(ph.p_memsz);
  }
  return 0;
}

// A host that links the library pays its thread-local storage in every thread it creates,
// whether that thread calls the library or not: the record itself lives on the heap.
TEST_F(Capture, ThreadLocalStorageStaysSmall) {
  const long size = tls_size(ZELK_SHARED_LIBRARY_PATH);
  // Needed beside the upper limit, because the -1 for an unreadable file would pass that one.
  EXPECT_GE(size, 0);
  EXPECT_LT(size, 1024) << "bytes of thread-local storage";
}

// A thread with a small stack starts and keeps its own record, which goes with it.
TEST_F(Capture, SmallStackThreadsHaveTheirOwnRecord) {
  struct Seen {
    std::string error, last;
    int count = -1;
  } seen;
  // Captures nothing, since only such a lambda converts to the plain function pointer that
  // pthread_create takes; the results travel through `arg`.
  auto body = [](void* arg) -> void* {
    auto* s = static_cast<Seen*>(arg);
    zk_reset();
    zk_seterr("error of a small thread");
    zk_add_msg("info", 1, 0, 0, 1, 0, "m");
    s->error = zk_err();
    s->last = zelk_core_last_error();
    s->count = zk_cap()->msg_count;
    return nullptr;
  };
  zk_seterr("main thread");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With glibc a thread's static thread-local storage comes out of this same stack, so a large
  // record kept there would eat into the 128 KiB or keep the thread from starting.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  for (int round = 0; round < 3; ++round) {
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, &attr, body, &seen), 0) << "the thread did not start";
    // `seen` has no lock. Joining before it is read, and before the next round starts, leaves one
    // thread at a time using it.
    pthread_join(t, nullptr);
    EXPECT_EQ(seen.error, "error of a small thread");
    EXPECT_EQ(seen.last, "error of a small thread");
    EXPECT_EQ(seen.count, 1);
  }
  pthread_attr_destroy(&attr);
  EXPECT_STREQ(zk_err(), "main thread");
}

}  // namespace
