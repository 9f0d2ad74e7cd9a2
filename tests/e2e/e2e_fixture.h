// Shared fixture of the end-to-end tests: the in-process test server on 127.0.0.1, settings
// JSON pointing at it, and helpers to read answers.
#pragma once

#include <gtest/gtest.h>
#include <yyjson.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "../answer_dump.h"
#include "../common/conn_json.h"
#include "../common/envelope.h"
#include "../common/failing_alloc.h"
#include "../common/names.h"
#include "test_server.h"
#include "zelk_core.h"
#include "exec/exec.h"

namespace e2e {

using testing_common::AlcScope;
using testing_common::FailingAlc;



// Takes ownership of a returned answer (kept for the schema check).
inline std::string take(char* p) {
  std::string s = p ? p : "<null>";
  if (p) answer_dump::keep(s);
  free(p);
  return s;
}

// The answer with its run-dependent members ("spid", "elapsed_ms") of the root set to 0, so
// that whole answers can be compared. Invalid JSON comes back unchanged.
inline std::string masked(const std::string& answer,
                          std::initializer_list<const char*> keys = {"spid", "elapsed_ms"}) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  if (!d) return answer;
  yyjson_mut_doc* m = yyjson_doc_mut_copy(d, nullptr);
  yyjson_doc_free(d);
  yyjson_mut_val* root = yyjson_mut_doc_get_root(m);
  for (const char* key : keys) {
    if (yyjson_mut_val* v = yyjson_mut_obj_get(root, key)) yyjson_mut_set_sint(v, 0);
  }
  char* out = yyjson_mut_write(m, 0, nullptr);
  yyjson_mut_doc_free(m);
  std::string s = out ? out : "";
  free(out);
  return s;
}

// An integer member of the root, or -1.
inline int64_t root_int(const std::string& answer, const char* key) {
  yyjson_doc* d = yyjson_read(answer.data(), answer.size(), 0);
  int64_t v = -1;
  if (d) {
    yyjson_val* x = yyjson_obj_get(yyjson_doc_get_root(d), key);
    if (yyjson_is_int(x)) v = yyjson_get_sint(x);
    yyjson_doc_free(d);
  }
  return v;
}

// The batch every session starts with: the options a console sets, the text size and, unless
// `quoted_database` is empty, the switch to it (the name as it stands between the brackets).
inline std::string Opening(const std::string& quoted_database = "master") {
  std::string s =
      "SET ANSI_NULLS ON\nSET ANSI_PADDING ON\nSET ANSI_WARNINGS ON\nSET ARITHABORT ON\n"
      "SET CONCAT_NULL_YIELDS_NULL ON\nSET QUOTED_IDENTIFIER ON\nSET ANSI_NULL_DFLT_ON ON\n"
      "SET NUMERIC_ROUNDABORT OFF\nSET IMPLICIT_TRANSACTIONS OFF\nSET TEXTSIZE 4194304";
  if (!quoted_database.empty()) s += "\nuse [" + quoted_database + "]";
  return s;
}


inline zts::Item result(std::vector<zts::Column> cols, std::vector<std::vector<zts::Cell>> rows,
                        int64_t repeat = 1) {
  zts::ResultSet rs;
  rs.columns = std::move(cols);
  rs.rows = std::move(rows);
  rs.repeat = repeat;
  return zts::Item::Result(std::move(rs));
}

class ServerTest : public ::testing::Test {
 protected:
  // Starts the server; a scenario's responders answer the batches the test sends.
  void Serve(zts::Scenario sc = zts::Scenario()) {
    server_ = std::make_unique<zts::Server>(std::move(sc));
    port_ = server_->Start(0);
  }
  void Respond(std::string match, std::vector<zts::Item> items) {
    server_->AddResponder({std::move(match), false, std::move(items)});
  }

  std::string Conn(const std::string& extra = "", const std::string& user = "u",
                   const std::string& password = "p") const {
    return testing_common::conn_json(port_, user, password, ",\"timeout_s\":5" + extra);
  }
  zk_conn Settings(const std::string& extra = "") const {
    zk_conn c;
    char msg[512];
    EXPECT_EQ(zk_conn_parse(Conn(extra).c_str(), &c, msg, sizeof msg), 0) << msg;
    return c;
  }

  std::string Query(const std::string& sql, int max_rows = 0, int timeout_s = 0,
                    const std::string& extra = "", const char* database = nullptr) {
    return take(zelk_core_query(Conn(extra).c_str(), database, sql.c_str(), max_rows, timeout_s));
  }

  // The statements the library sent on connection `i`, after the session's own start.
  std::vector<std::string> Batches(size_t i = 0) const {
    auto j = server_->Journal();
    return i < j.size() ? j[i].batches : std::vector<std::string>{};
  }
  std::vector<zts::ConnectionRecord> Journal() const { return server_->Journal(); }

  // The last connection opened in `database` (db-lib leaves a name longer than 128 bytes out of
  // the login; the USE switches all the same) and sent only `sql` after its opening.
  void ExpectSent(const std::string& database, const std::string& sql) const {
    const auto j = Journal().back();
    EXPECT_EQ(j.login.database, database.size() <= 128 ? database : "");
    std::string quoted;
    for (char c : database) quoted += c == ']' ? "]]" : std::string(1, c);
    EXPECT_EQ(j.batches, (std::vector<std::string>{Opening(quoted), sql}));
  }

  std::unique_ptr<zts::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace e2e
