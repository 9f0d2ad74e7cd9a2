// One timed run of one client for scripts/compare.py, which alternates the clients:
//   zelk_compare_client MODE PORT ROWS
// MODE: "zelk" (zelk_core_query producing its answer), "floor" (db-lib fetching every row and
// converting every cell with dbconvert into a sized destination, no JSON), "fetch" (db-lib
// fetching alone), "zelk-small" / "dblib-small" (ROWS calls of open, SELECT 1, close).
// Prints one JSON line: seconds, rows, and the resident memory before the timed part.
#include <sybdb.h>
#include <yyjson.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zelk_core.h"

namespace {

constexpr char kBench[] = "SELECT bench";

// A line of /proc/self/status in KiB: "VmRSS:" now, "VmHWM:" the peak so far.
long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

long rss_kib() { return status_kib("VmRSS:"); }

// Page faults of the process so far: the first touch of each page of a growing answer is one.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

int quiet_err(DBPROCESS*, int, int, int, char*, char*) { return INT_CANCEL; }
int quiet_msg(DBPROCESS*, DBINT, int, int, char*, char*, char*, int) { return 0; }

DBPROCESS* dblib_open(const std::string& server) {
  LOGINREC* login = dblogin();
  DBSETLUSER(login, "u");
  DBSETLPWD(login, "p");
  DBSETLAPP(login, "compare");
  dbsetlversion(login, DBVERSION_74);
  DBPROCESS* db = dbopen(login, server.c_str());
  dbloginfree(login);
  return db;
}

bool is_char(int code) {
  return code == SYBCHAR || code == SYBVARCHAR || code == SYBTEXT;
}

// Fetches every row of kBench; with convert, turns every cell into text the way a client must.
long dblib_rows(DBPROCESS* db, bool convert) {
  dbcmd(db, kBench);
  if (dbsqlexec(db) == FAIL) return -1;
  long rows = 0;
  static char buf[8192];
  while (dbresults(db) == SUCCEED) {
    const int n = dbnumcols(db);
    int codes[64];
    for (int i = 1; i <= n && i <= 64; ++i) codes[i - 1] = dbcoltype(db, i);
    while (dbnextrow(db) == REG_ROW) {
      if (convert) {
        for (int i = 1; i <= n && i <= 64; ++i) {
          BYTE* data = dbdata(db, i);
          const DBINT len = dbdatlen(db, i);
          if (!data) continue;
          const DBINT dest = is_char(codes[i - 1]) ? len : DBINT(sizeof buf - 1);
          dbconvert(db, codes[i - 1], data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), dest);
        }
      }
      ++rows;
    }
  }
  return rows;
}

long answer_rows(const char* a) {
  yyjson_doc* d = yyjson_read(a, strlen(a), 0);
  if (!d) return -1;
  yyjson_val* set = yyjson_arr_get_first(
      yyjson_obj_get(yyjson_arr_get_first(yyjson_obj_get(yyjson_doc_get_root(d), "batches")),
                     "results"));
  const long n = long(yyjson_arr_size(yyjson_obj_get(set, "rows")));
  yyjson_doc_free(d);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: zelk_compare_client zelk|floor|fetch|zelk-small|dblib-small PORT ROWS\n");
    return 2;
  }
  const std::string mode = argv[1], port = argv[2];
  const long rows_asked = atol(argv[3]);
  const std::string conn = "{\"host\":\"127.0.0.1\",\"port\":" + port +
                           ",\"user\":\"u\",\"password\":\"p\",\"timeout_s\":60}";
  const std::string server = "127.0.0.1:" + port;
  if (mode.rfind("dblib", 0) == 0 || mode == "floor" || mode == "fetch") {
    dbinit();
    dberrhandle(quiet_err);
    dbmsghandle(quiet_msg);
  }
  if (mode == "zelk") {
    // One small call first: db-lib's initialisation and the libraries' pages are then
    // resident, and the growth measured below is that of the big answer alone.
    zelk_core_free(zelk_core_query(conn.c_str(), nullptr, "SELECT 1", 1, 30));
  }
  const long before = rss_kib();
  const long faults_before = minor_faults();
  long rows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  if (mode == "zelk") {
    char* a = zelk_core_query(conn.c_str(), nullptr, kBench, int(rows_asked), 60);
    const auto t1 = std::chrono::steady_clock::now();
    // The peak of the call itself, before the answer is read back below.
    const long peak = status_kib("VmHWM:");
    const long faults = minor_faults() - faults_before;
    rows = a ? answer_rows(a) : -1;
    const size_t bytes = a ? strlen(a) : 0;
    zelk_core_free(a);
    printf("{\"seconds\":%.6f,\"rows\":%ld,\"rss_before_kib\":%ld,\"peak_kib\":%ld,"
           "\"answer_bytes\":%zu,\"faults\":%ld}\n",
           std::chrono::duration<double>(t1 - t0).count(), rows, before, peak, bytes, faults);
    return rows >= 0 ? 0 : 1;
  } else if (mode == "floor" || mode == "fetch") {
    DBPROCESS* db = dblib_open(server);
    if (!db) return 1;
    rows = dblib_rows(db, mode == "floor");
    dbclose(db);
  } else if (mode == "zelk-small") {
    for (long i = 0; i < rows_asked; ++i) {
      char* a = zelk_core_query(conn.c_str(), nullptr, "SELECT 1", 1, 30);
      if (a && strstr(a, "\"ok\":true")) ++rows;
      zelk_core_free(a);
    }
  } else if (mode == "dblib-small") {
    for (long i = 0; i < rows_asked; ++i) {
      DBPROCESS* db = dblib_open(server);
      if (!db) continue;
      dbcmd(db, "SELECT 1");
      if (dbsqlexec(db) == SUCCEED) {
        while (dbresults(db) == SUCCEED) {
          while (dbnextrow(db) == REG_ROW) {}
        }
        ++rows;
      }
      dbclose(db);
    }
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("{\"seconds\":%.6f,\"rows\":%ld,\"rss_before_kib\":%ld}\n", s, rows, before);
  return rows >= 0 ? 0 : 1;
}
