// Connection settings: defaults, limits, wrong types, cuts and the parser's six messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "exec/exec.h"

namespace {

TEST(ConnSettings, Defaults) {
  zk_conn c;
  // Fills the struct with a non-zero pattern first, so that a member zk_conn_defaults does not
  // write shows up instead of passing as 0 or "".
  memset(&c, 0x5a, sizeof c);
  zk_conn_defaults(&c);
  EXPECT_STREQ(c.host, "");
  EXPECT_STREQ(c.user, "");
  EXPECT_STREQ(c.password, "");
  EXPECT_STREQ(c.database, "");
  EXPECT_EQ(c.port, 1433);
  EXPECT_EQ(c.encrypt, 0);
  EXPECT_EQ(c.login_timeout_s, 10);
  EXPECT_EQ(c.query_timeout_s, 10);
  // Becomes 1 only through a "query_timeout_s" in the JSON; a "timeout_s" leaves it 0.
  EXPECT_EQ(c.query_timeout_set, 0);
  EXPECT_STREQ(c.app_name, "quorvane-zelk-core");
  // The exported name and the struct's copy are held against the same literal, so the two cannot
  // drift apart unnoticed.
  EXPECT_STREQ(zk_default_app_name, "quorvane-zelk-core");
}

// The order is text present, valid JSON, an object, host, user: {"user":""} breaks two rules and
// reports the host. A host or user of the wrong type counts as missing, and names are
// case-sensitive, so "Host" is not the host.
TEST(ConnSettings, MessagesInTheOrderTheyAreTested) {
  struct Case {
    const char* json;
    const char* message;
  } const cases[] = {
      {nullptr, "conn_json is required"},
      {"", "conn_json is required"},
      {"{", "conn_json is not valid JSON"},
      {R"({"host":"db1","user":"sa",})", "conn_json is not valid JSON"},
      {R"({"host":"db1","user":"sa"} x)", "conn_json is not valid JSON"},
      {R"({"host":"db1" /* c */,"user":"sa"})", "conn_json is not valid JSON"},
      {"{\"host\":\"\xFF\",\"user\":\"sa\"}", "conn_json is not valid JSON"},
      {"[1,", "conn_json is not valid JSON"},
      {"[]", "conn_json must be a JSON object"},
      {"null", "conn_json must be a JSON object"},
      {R"("host")", "conn_json must be a JSON object"},
      {"{}", "conn_json.host is required"},
      {R"({"user":""})", "conn_json.host is required"},
      {R"({"host":"","user":"sa"})", "conn_json.host is required"},
      {R"({"host":5,"user":"sa"})", "conn_json.host is required"},
      {R"({"Host":"db1","user":"sa"})", "conn_json.host is required"},
      {R"({"host":"db1"})", "conn_json.user is required"},
      {R"({"host":"db1","user":""})", "conn_json.user is required"},
      {R"({"host":"db1","user":null})", "conn_json.user is required"},
      // Read up to U+0000 the text would name another database, user or password.
      {R"({"host":"db1","user":"sa","database":"Sales\u0000x"})",
       "conn_json.database must not contain U+0000"},
      {R"({"host":"db1","user":"sa","password":"\u0000"})",
       "conn_json.password must not contain U+0000"},
      {R"({"host":"db1","user":"s\u0000a"})", "conn_json.user must not contain U+0000"},
  };
  for (const auto& c : cases) {
    zk_conn conn;
    char msg[512] = "untouched";
    EXPECT_EQ(zk_conn_parse(c.json, &conn, msg, sizeof msg), -1) << (c.json ? c.json : "null");
    EXPECT_STREQ(msg, c.message) << (c.json ? c.json : "null");
  }
}

// "request_id" names the call for zelk_core_cancel: 1 to 63 bytes of text, or refused.
TEST(ConnSettings, RequestId) {
  // A named string, not a temporary, because a case below keeps id63.c_str(); that pointer is good
  // only while this string lives unchanged.
  const std::string id63(63, 'r');
  struct Case {
    std::string member;  // added to {"host":"db1","user":"sa"}
    const char* id;      // null: refused
  } const cases[] = {
      {"", ""},
      {R"(,"request_id":"q-1")", "q-1"},
      {",\"request_id\":\"" + id63 + "\"", id63.c_str()},
      {R"(,"request_id":"a","request_id":5)", "a"},  // the first member counts
      {",\"request_id\":\"" + id63 + "x\"", nullptr},
      {R"(,"request_id":"")", nullptr},
      {R"(,"request_id":7)", nullptr},
      {R"(,"request_id":null)", nullptr},
      {R"(,"request_id":["a"])", nullptr},
      {R"(,"request_id":"a\u0000b")", nullptr},
  };
  // An absent member is accepted and gives an empty id. One that is present but empty, null or of
  // another type is refused, so it is not mistaken for an absent one.
  for (const auto& c : cases) {
    const std::string json = R"({"host":"db1","user":"sa")" + c.member + "}";
    zk_conn conn;
    char msg[512] = "";
    const int rc = zk_conn_parse(json.c_str(), &conn, msg, sizeof msg);
    if (c.id) {
      EXPECT_EQ(rc, 0) << json << ": " << msg;
      EXPECT_STREQ(conn.request_id, c.id) << json;
    } else {
      EXPECT_EQ(rc, -1) << json;
      EXPECT_STREQ(msg, "conn_json.request_id must be a string of 1 to 63 bytes") << json;
    }
  }
}

// "dates": ISO 8601 texts unless the host asks for db-lib's own; anything else is refused.
TEST(ConnSettings, DateForm) {
  struct Case {
    const char* member;  // added to {"host":"db1","user":"sa"}
    int classic;         // -1: refused
  };
  // The match is exact, letter case included. The last row has a U+0000 after "classic": a
  // comparison that stops at the first zero byte would accept it, so the length has to count too.
  const Case cases[] = {
      {"", 0},
      {R"(,"dates":"iso")", 0},
      {R"(,"dates":"classic")", 1},
      {R"(,"dates":"Classic")", -1},
      {R"(,"dates":"")", -1},
      {R"(,"dates":null)", -1},
      {R"(,"dates":1)", -1},
      {R"(,"dates":"classic\u0000")", -1},
  };
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"host":"db1","user":"sa")") + c.member + "}";
    zk_conn conn;
    char msg[512] = "";
    const int rc = zk_conn_parse(json.c_str(), &conn, msg, sizeof msg);
    if (c.classic >= 0) {
      EXPECT_EQ(rc, 0) << json << ": " << msg;
      EXPECT_EQ(conn.classic_dates, c.classic) << json;
    } else {
      EXPECT_EQ(rc, -1) << json;
      EXPECT_STREQ(msg, "conn_json.dates must be \"iso\" or \"classic\"") << json;
    }
  }
}

TEST(ConnSettings, MessageBufferIsCutAndMayBeAbsent) {
  zk_conn conn;
  // Room for seven characters and the terminator, so "conn_json must be a JSON object" arrives as
  // "conn_js".
  char msg[8];
  EXPECT_EQ(zk_conn_parse("[]", &conn, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "conn_js");
  // A caller that wants only the return value may pass no buffer; with size 0 nothing is written
  // and the refusal still shows.
  EXPECT_EQ(zk_conn_parse("[]", &conn, nullptr, 0), -1);
}

// Bad numbers are replaced here, not refused. A port outside 1 to 65535 becomes 1433; a whole
// "timeout_s" below 1 becomes 10, and 86401 is lowered to 86400.
TEST(ConnSettings, NumbersTakeDefaultsAndLimits) {
  struct Case {
    const char* members;  // appended to {"host":"db1","user":"sa"
    int port;
    int timeout_s;
  } const cases[] = {
      {"", 1433, 10},
      {R"(,"port":0)", 1433, 10},
      {R"(,"port":65536)", 1433, 10},
      {R"(,"port":65535)", 65535, 10},
      {R"(,"port":1)", 1, 10},
      {R"(,"port":-5)", 1433, 10},
      {R"(,"port":"1433")", 1433, 10},
      {R"(,"port":true)", 1433, 10},
      {R"(,"port":null)", 1433, 10},
      {R"(,"port":1500.9)", 1500, 10},
      {R"(,"port":1e10)", 1433, 10},
      {R"(,"port":4294968729)", 1433, 10},  // 2^32 + 1433: the low 32 bits
      {R"(,"port":4294967297)", 1, 10},     // 2^32 + 1
      {R"(,"port":5,"port":6)", 5, 10},     // first occurrence only
      {R"(,"timeout_s":0)", 1433, 10},
      {R"(,"timeout_s":-1)", 1433, 10},
      {R"(,"timeout_s":300)", 1433, 300},
      {R"(,"timeout_s":86400)", 1433, 86400},
      {R"(,"timeout_s":86401)", 1433, 86400},
      {R"(,"timeout_s":1)", 1433, 1},
      {R"(,"timeout_s":2.9)", 1433, 2},
      {R"(,"timeout_s":0.5)", 1433, 10},
      {R"(,"timeout_s":-2.5)", 1433, 10},
      {R"(,"timeout_s":1e10)", 1433, 10},  // a real out of range ends at the default
      {R"(,"timeout_s":18446744073709551615)", 1433, 10},  // low 32 bits: -1
      {R"(,"timeout_s":"30")", 1433, 10},
      {R"(,"timeout_s":[30])", 1433, 10},
  };
  // Conversion comes before the range check. Integers keep their low 32 bits, so 4294967297 gives
  // port 1. Reals lose their fraction: 1500.9 gives 1500, and 0.5 becomes 0 and so the default 10.
  for (const auto& c : cases) {
    std::string json = std::string(R"({"host":"db1","user":"sa")") + c.members + "}";
    zk_conn conn;
    char msg[512] = "";
    // ASSERT rather than EXPECT: `conn` starts uninitialised, and after a failed parse its members
    // are not worth comparing.
    ASSERT_EQ(zk_conn_parse(json.c_str(), &conn, msg, sizeof msg), 0) << json << ": " << msg;
    EXPECT_EQ(conn.port, c.port) << json;
    // "timeout_s" alone serves the login and the statements.
    EXPECT_EQ(conn.login_timeout_s, c.timeout_s) << json;
    EXPECT_EQ(conn.query_timeout_s, c.timeout_s) << json;
    EXPECT_EQ(conn.query_timeout_set, 0) << json;
  }
}

TEST(ConnSettings, TextsAreCopiedAndCutAtWholeCharacters) {
  // The inputs go into the JSON unescaped, so they are written as JSON source: the text p\"w there
  // is the password p"w once parsed.
  struct Case {
    std::string host, user, password, database, app_name_member;  // as JSON source text
    std::string want_host, want_user, want_password, want_database, want_app;
  };
  const std::string h300(300, 'h');
  const std::string e200 = repeat("\xC3\xA9", 200);  // 400 bytes of "é"
  // 150 bytes. The limit of 63 falls after exactly 21 euro signs, so here no byte is given back.
  const std::string euro50 = repeat("\xE2\x82\xAC", 50);
  // An empty "app_name" is taken as given, while one of the wrong type falls back to the default
  // name.
  const Case cases[] = {
      {"db1", "sa", "", "", "", "db1", "sa", "", "", "quorvane-zelk-core"},
      {"db1", "sa", "p\\\"w", "Sales", R"(,"app_name":"console")", "db1", "sa", "p\"w", "Sales",
       "console"},
      {"db1", "sa", "", "", R"(,"app_name":"")", "db1", "sa", "", "", ""},
      {"db1", "sa", "", "", R"(,"app_name":7)", "db1", "sa", "", "", "quorvane-zelk-core"},
      {h300, "sa", "", "", "", h300.substr(0, 255), "sa", "", "", "quorvane-zelk-core"},
      // 255 and 63 bytes would each split a character: one byte less is kept. A database
      // name is never cut (the opening refuses one beyond SQL Server's limit), nor is a
      // credential (refused beyond its limit, below).
      {e200, "sa", "", e200, R"(,"app_name":")" + e200 + "\"", e200.substr(0, 254), "sa", "",
       e200, e200.substr(0, 62)},
      {"db1", "sa", "", "", R"(,"app_name":")" + euro50 + "\"", "db1", "sa", "", "",
       euro50.substr(0, 63)},
  };
  for (const auto& c : cases) {
    // The closing quote of the user is left off on purpose. Each optional member starts with the
    // quote that closes the text before it, and the last append closes whichever text came last,
    // so any combination gives valid JSON.
    std::string json = R"({"host":")" + c.host + R"(","user":")" + c.user;
    if (!c.password.empty()) json += R"(","password":")" + c.password;
    if (!c.database.empty()) json += R"(","database":")" + c.database;
    json += "\"" + c.app_name_member + "}";
    zk_conn conn;
    char msg[512] = "";
    ASSERT_EQ(zk_conn_parse(json.c_str(), &conn, msg, sizeof msg), 0) << json << ": " << msg;
    EXPECT_EQ(std::string(conn.host), c.want_host);
    EXPECT_EQ(std::string(conn.user), c.want_user);
    EXPECT_EQ(std::string(conn.password), c.want_password);
    EXPECT_EQ(std::string(conn.database), c.want_database);
    EXPECT_EQ(std::string(conn.app_name), c.want_app);
    EXPECT_EQ(conn.encrypt, 0);
  }
}

// A user name or password reaches the login whole or not at all: SQL Server allows 128
// characters (UTF-16 units), db-lib sends 128 bytes.
TEST(ConnSettings, CredentialsAreNeverCut) {
  const std::string e = "\xC3\xA9", smile = "\xF0\x9F\x98\x80";  // 2 and 4 bytes
  // Characters are checked before bytes: 129 of the two-byte "é" break both limits and get this
  // message, while 65 of them pass as characters and fail only on their 130 bytes.
  const char kChars[] = " is longer than 128 characters";
  const char kBytes[] = " is longer than 128 bytes of UTF-8, more than db-lib can send";
  struct Case {
    std::string value;
    const char* refusal;  // null: kept whole
  } const cases[] = {
      {std::string(128, 'u'), nullptr},
      {std::string(129, 'u'), kChars},
      {repeat(e, 64), nullptr},    // 128 bytes
      {repeat(e, 65), kBytes},     // 65 characters in 130 bytes
      {repeat(e, 129), kChars},
      {repeat(smile, 64), kBytes},  // 128 UTF-16 units in 256 bytes
      {repeat(smile, 65), kChars},  // 130 units
  };
  for (const auto& c : cases) {
    // The same limits hold for both members, so each value is tried in one and then the other,
    // while the member not under test gets a short valid text.
    for (const char* field : {"user", "password"}) {
      SCOPED_TRACE(std::string(field) + " of " + std::to_string(c.value.size()) + " bytes");
      const std::string json = std::string(R"({"host":"db1","user":")") +
                               (field[0] == 'u' ? c.value : "sa") + R"(","password":")" +
                               (field[0] == 'p' ? c.value : "pw") + "\"}";
      zk_conn conn;
      char msg[512] = "";
      const int rc = zk_conn_parse(json.c_str(), &conn, msg, sizeof msg);
      if (!c.refusal) {
        ASSERT_EQ(rc, 0) << msg;
        EXPECT_EQ(std::string(field[0] == 'u' ? conn.user : conn.password), c.value);
      } else {
        EXPECT_EQ(rc, -1);
        // These refusals start with the bare member name, without the "conn_json." that the other
        // members' messages carry.
        EXPECT_EQ(std::string(msg), std::string(field) + c.refusal);
      }
    }
  }
}

// The statement and login time-outs of their own, and "timeout_s" standing for both.
TEST(ConnSettings, LoginAndQueryTimeouts) {
  struct Case {
    const char* members;
    // Filler in the refused rows, where they are not compared.
    int login, query, set;
    const char* refusal;  // null: accepted
  } const cases[] = {
      {R"(,"login_timeout_s":30)", 30, 10, 0, nullptr},
      {R"(,"query_timeout_s":0)", 10, 0, 1, nullptr},
      {R"(,"query_timeout_s":86400,"login_timeout_s":600)", 600, 86400, 1, nullptr},
      {R"(,"timeout_s":3600,"query_timeout_s":5)", 3600, 5, 1, nullptr},
      {R"(,"timeout_s":3600,"login_timeout_s":1)", 1, 3600, 0, nullptr},
      {R"(,"login_timeout_s":0)", 0, 0, 0,
       "conn_json.login_timeout_s must be a whole number from 1 to 600"},
      {R"(,"login_timeout_s":601)", 0, 0, 0,
       "conn_json.login_timeout_s must be a whole number from 1 to 600"},
      {R"(,"login_timeout_s":"30")", 0, 0, 0,
       "conn_json.login_timeout_s must be a whole number from 1 to 600"},
      {R"(,"query_timeout_s":-1)", 0, 0, 0,
       "conn_json.query_timeout_s must be a whole number from 0 to 86400"},
      {R"(,"query_timeout_s":86401)", 0, 0, 0,
       "conn_json.query_timeout_s must be a whole number from 0 to 86400"},
      {R"(,"query_timeout_s":2.5)", 0, 0, 0,
       "conn_json.query_timeout_s must be a whole number from 0 to 86400"},
      {R"(,"query_timeout_s":18446744073709551615)", 0, 0, 0,
       "conn_json.query_timeout_s must be a whole number from 0 to 86400"},
      {R"(,"query_timeout_s":null)", 0, 0, 0,
       "conn_json.query_timeout_s must be a whole number from 0 to 86400"},
  };
  // A member of its own wins over "timeout_s" for its own side only: with "timeout_s" 3600 and a
  // query time-out of 5, the login still gets 3600.
  for (const auto& c : cases) {
    const std::string json = std::string(R"({"host":"db1","user":"sa")") + c.members + "}";
    SCOPED_TRACE(json);
    zk_conn conn;
    char msg[512] = "";
    const int rc = zk_conn_parse(json.c_str(), &conn, msg, sizeof msg);
    // Unlike "timeout_s", these two refuse a value out of range, a fraction or another type
    // instead of replacing it. The lower limits differ: 0 is accepted for the query and refused
    // for the login.
    if (c.refusal) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(msg, c.refusal);
      continue;
    }
    ASSERT_EQ(rc, 0) << msg;
    EXPECT_EQ(conn.login_timeout_s, c.login);
    EXPECT_EQ(conn.query_timeout_s, c.query);
    // Tells a query time-out given by name from any other: an explicit 0 sets it to 1, while 3600
    // taken over from "timeout_s" leaves it 0.
    EXPECT_EQ(conn.query_timeout_set, c.set);
  }
}

// The encryption members: their defaults, their values, and a wrong type refused by name (a
// host that wrote "encrypt":1 must not get a session in clear).
TEST(ConnSettings, EncryptionMembers) {
  struct Case {
    const char* members;
    const char* error;  // null: parsed
    // Initial values for the refused rows, which list only a message; the loop moves on before
    // comparing them.
    int encrypt = 0, trust = 0, check = 0;
    const char* ca = nullptr;
  } cases[] = {
      {"", nullptr, 0, 0, 1, "system"},
      {R"(,"encrypt":true)", nullptr, 1, 0, 1, "system"},
      {R"(,"encrypt":false,"trust_server_certificate":true)", nullptr, 0, 1, 1, "system"},
      {R"(,"encrypt":true,"check_host_name":false,"ca_file":"/etc/ca.pem")", nullptr, 1, 0, 0,
       "/etc/ca.pem"},
      {R"(,"ca_file":"system")", nullptr, 0, 0, 1, "system"},
      {R"(,"encrypt":1)", "conn_json.encrypt must be true or false"},
      {R"(,"encrypt":"true")", "conn_json.encrypt must be true or false"},
      {R"(,"encrypt":null)", "conn_json.encrypt must be true or false"},
      {R"(,"trust_server_certificate":0)",
       "conn_json.trust_server_certificate must be true or false"},
      {R"(,"check_host_name":"no")", "conn_json.check_host_name must be true or false"},
      {R"(,"ca_file":true)", "conn_json.ca_file must be a path or \"system\""},
      {R"(,"ca_file":"")", "conn_json.ca_file must be a path or \"system\""},
      {R"(,"ca_file":"a\u0000b")", "conn_json.ca_file must be a path or \"system\""},
  };
  // The members are stored independently of each other: trust is kept as given even with "encrypt"
  // false, and the host name check stays on until it is switched off by name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const std::string json = std::string(R"({"host":"db1","user":"sa")") + c.members + "}";
    zk_conn conn;
    char msg[512] = "";
    const int rc = zk_conn_parse(json.c_str(), &conn, msg, sizeof msg);
    if (c.error) {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(msg, c.error);
      continue;
    }
    ASSERT_EQ(rc, 0) << msg;
    EXPECT_EQ(conn.encrypt, c.encrypt);
    EXPECT_EQ(conn.trust_server_certificate, c.trust);
    EXPECT_EQ(conn.check_host_name, c.check);
    EXPECT_STREQ(conn.ca_file, c.ca);
  }
  // A path beyond the limit is refused, not cut as the host and application name are: a shortened
  // path would name another file.
  const std::string long_path(1100, 'a');
  zk_conn conn;
  char msg[512] = "";
  EXPECT_EQ(zk_conn_parse((R"({"host":"db1","user":"sa","ca_file":")" + long_path + "\"}").c_str(),
                          &conn, msg, sizeof msg),
            -1);
  EXPECT_STREQ(msg, "conn_json.ca_file is too long");
}

TEST(ConnSettings, FromJsonPutsTheMessageIntoTheRecord) {
  zk_reset();
  zk_conn conn;
  // This variant reports through the thread's error record instead of a caller's buffer, which is
  // where zk_err_json then finds the text.
  EXPECT_EQ(zk_conn_from_json(R"({"host":"db1"})", &conn), -1);
  EXPECT_STREQ(zk_err(), "conn_json.user is required");
  EXPECT_EQ(take_answer(zk_err_json()), envelope("conn_json.user is required"));
  // Clears the text of the refused call, so that the empty error below shows that a successful
  // parse records none.
  zk_reset();
  EXPECT_EQ(zk_conn_from_json(R"({"host":"db1","user":"sa"})", &conn), 0);
  EXPECT_STREQ(zk_err(), "");
}

// A null object, an absent member or a member of another type gives the caller's default, so
// callers can read optional members without testing for them first.
TEST(JsonMembers, ReadersTolerateMissingObjectsAndTypes) {
  static const char kJson[] = R"({"s":"x","n":3,"arr":[1]})";
  yyjson_doc* doc = yyjson_read(kJson, strlen(kJson), 0);
  ASSERT_NE(doc, nullptr);
  yyjson_val* root = yyjson_doc_get_root(doc);
  EXPECT_STREQ(zk_json_str(root, "s", "d"), "x");
  EXPECT_STREQ(zk_json_str(root, "n", "d"), "d");
  EXPECT_STREQ(zk_json_str(root, "absent", "d"), "d");
  EXPECT_STREQ(zk_json_str(nullptr, "s", "d"), "d");
  // An array passed where an object is expected must also end at the default, not have its
  // elements read as members.
  EXPECT_STREQ(zk_json_str(yyjson_obj_get(root, "arr"), "s", "d"), "d");
  EXPECT_EQ(zk_json_int(root, "n", 7), 3);
  EXPECT_EQ(zk_json_int(root, "s", 7), 7);
  EXPECT_EQ(zk_json_int(nullptr, "n", 7), 7);
  // The values and texts read above belong to the document, so it is freed only after the last
  // check.
  yyjson_doc_free(doc);
}

}  // namespace
