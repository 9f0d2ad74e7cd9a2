// zelk: a command-line host for libzelk_core.so. It calls the library the way the console does
// and prints each answer (one JSON line). Exit status: 0 when the answer says "ok":true,
// 1 when it does not, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "zelk_core.h"

namespace {

const char kUsage[] =
    "usage:\n"
    "  zelk version\n"
    "  zelk connect-test HOST PORT USER PASSWORD [DATABASE [TIMEOUT_S]]\n"
    "  zelk query CONN_JSON SQL|- [DATABASE [MAX_ROWS [TIMEOUT_S]]]   (- reads SQL from stdin)\n"
    "  zelk kill CONN_JSON SPID\n"
    "  zelk tree CONN_JSON NODE_KIND [DATABASE [SCHEMA [OBJ]]]\n"
    "  zelk script CONN_JSON DATABASE KIND SCHEMA OBJ ACTION\n"
    "  zelk grid-load CONN_JSON DATABASE SCHEMA TABLE [MAX_ROWS]\n"
    "  zelk grid-apply CONN_JSON DATABASE SCHEMA TABLE OPS_JSON [DRY_RUN]\n"
    "  zelk activity CONN_JSON VIEW\n"
    "  zelk storage CONN_JSON DATABASE ACTION [ARG]\n"
    "  zelk admin CONN_JSON KIND [DATABASE [ARG]]\n";

// An absent argument becomes null, which the library accepts for text arguments. The pointer
// belongs to the vector's string, so the vector must outlive the call.
const char* arg(const std::vector<std::string>& a, size_t i) {
  return i < a.size() ? a[i].c_str() : nullptr;
}

// Text that is not a number gives 0, as atoi does; for ports, row caps and time-outs, 0 leaves the
// choice to the library.
int num(const std::vector<std::string>& a, size_t i, int def) {
  return i < a.size() ? std::atoi(a[i].c_str()) : def;
}

// Prints the answer and tells whether it reports success.
int finish(char* answer) {
  if (!answer) {
    std::fputs("zelk: the library returned no answer (out of memory)\n", stderr);
    return 1;
  }
  std::puts(answer);
  // Looks for the member without parsing, which relies on the answers being minified. "ok" comes
  // first in some answers and after other members in others, such as a query's. Quotes inside JSON
  // strings are escaped, so a text value cannot match.
  bool ok = std::strncmp(answer, "{\"ok\":true", 10) == 0 || std::strstr(answer, ",\"ok\":true,");
  // Free only after the last read of the answer; the status is already held in ok.
  zelk_core_free(answer);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& cmd = a[0];
  // Counts the arguments after the command name, so need(4) wants at least five entries in a.
  auto need = [&](size_t n) { return a.size() >= n + 1; };

  if (cmd == "version") {
    // This text is owned by the library, so it must not go through finish, which frees what it
    // prints.
    std::puts(zelk_core_version());
    return 0;
  }
  // The fixed 0 is the encrypt flag: this command has no option for it.
  if (cmd == "connect-test" && need(4))
    return finish(zelk_core_connect_test(arg(a, 1), num(a, 2, 0), arg(a, 3), arg(a, 4), arg(a, 5),
                                         0, num(a, 6, 0)));
  if (cmd == "query" && need(2)) {
    std::string sql = a[2];
    // Reads standard input to its end before the library is called, so a script can span many
    // lines.
    if (sql == "-") sql.assign(std::istreambuf_iterator<char>(std::cin), {});
    // The library takes the database before the SQL, the reverse of the command line.
    return finish(zelk_core_query(arg(a, 1), arg(a, 3), sql.c_str(), num(a, 4, 0), num(a, 5, 0)));
  }
  if (cmd == "kill" && need(2)) return finish(zelk_core_kill_spid(arg(a, 1), num(a, 2, 0)));
  if (cmd == "tree" && need(2))
    return finish(zelk_core_tree(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4), arg(a, 5)));
  if (cmd == "script" && need(6))
    return finish(
        zelk_core_script_object(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4), arg(a, 5), arg(a, 6)));
  if (cmd == "grid-load" && need(4))
    return finish(zelk_core_editgrid_load(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4), num(a, 5, 0)));
  // DRY_RUN must be a non-zero number for the statements to be only built; left out, it is 0 and
  // the edits run.
  if (cmd == "grid-apply" && need(5))
    return finish(zelk_core_editgrid_apply(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4), arg(a, 5),
                                           num(a, 6, 0)));
  if (cmd == "activity" && need(2)) return finish(zelk_core_activity(arg(a, 1), arg(a, 2)));
  if (cmd == "storage" && need(3))
    return finish(zelk_core_storage(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4)));
  if (cmd == "admin" && need(2))
    return finish(zelk_core_admin(arg(a, 1), arg(a, 2), arg(a, 3), arg(a, 4)));

  // Reached by an unknown command and by a known one with too few arguments, since need() is part
  // of each test.
  std::fputs(kUsage, stderr);
  return 2;
}
