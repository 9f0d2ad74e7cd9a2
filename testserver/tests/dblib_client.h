// A minimal db-lib client for the tests: open a session, run a batch, collect every result.
#pragma once

#include <sybfront.h>
#include <sybdb.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ztest {

struct Msg {
  int number, severity, state, line;
  std::string text;
};

struct Result {
  std::vector<std::string> names;
  std::vector<int> types;      // dbcoltype
  std::vector<bool> nullable;  // dbcolinfo Null
  std::vector<std::vector<std::optional<std::string>>> rows;  // dbconvert to SYBCHAR
  int64_t count = -1;          // dbcount of a result without columns
  bool failed = false;         // dbresults FAIL
};

struct Batch {
  bool sent = false;  // dbsqlexec succeeded
  std::vector<Result> results;
};

// Messages and errors that db-lib reported on this thread.
std::vector<Msg>& thread_messages();
std::vector<Msg>& thread_errors();  // db-lib's own errors (number = dberr)

DBPROCESS* open_session(uint16_t port, const std::string& user, const std::string& password,
                        const std::string& database = "", int timeout_s = 5,
                        const std::string& app = "zts-test", int packet_size = 0);
Batch run(DBPROCESS* db, const std::string& sql);

}  // namespace ztest
