/*
 * Defines functions under db-lib's own names, so that calls to them can land here first, and
 * passes them on to the real ones found through dlsym. Tests arm a fault by setting the shared
 * variables and read the counters afterwards. dbcmd records the text that dbresults later
 * compares, so a batch must send and read its results on the same thread for the cancel to strike.
 */
#include "dblib_seam.h"

#include <dlfcn.h>

#include <chrono>
#include <string>
#include <thread>

#include "zelk_core.h"
#include "exec/exec.h"

#include <syberror.h>

namespace seam {

std::atomic<int> dbinit_failures{0};
std::atomic<int> dbinit_real_calls{0};
std::atomic<int> dbinit_overlaps{0};
std::atomic<int> settings_overlaps{0};
std::atomic<int> settings_calls{0};
std::atomic<int> fail_row_call{0};
// Not atomic, so it must be set before fail_row_call arms the fault; likewise cancel_request_id
// before cancel_after_text.
const char* row_failure_text = nullptr;
std::atomic<const char*> cancel_after_text{nullptr};
const char* cancel_request_id = nullptr;

namespace {

std::atomic<int> dbinit_inside{0};
std::atomic<int> settings_inside{0};
thread_local std::string last_command;  // the text of the calling thread's last dbcmd

// RTLD_NEXT searches past this object; a default lookup could find the replacement itself and
// recurse without end.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Marks a settings call as running for a moment; counts overlaps with another one.
struct settings_call {
  settings_call() {
    ++settings_calls;
    // fetch_add returns the count before this call: 0 for the first one in, 1 or more while
    // another is still inside.
    if (settings_inside.fetch_add(1) > 0) ++settings_overlaps;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  ~settings_call() { settings_inside.fetch_sub(1); }
};

}  // namespace
}  // namespace seam

extern "C" {

RETCODE dbinit(void) {
  static auto real = seam::next<RETCODE (*)()>("dbinit");
  if (seam::dbinit_inside.fetch_add(1) > 0) ++seam::dbinit_overlaps;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  RETCODE rc;
  if (seam::dbinit_failures.load() > 0) {
    --seam::dbinit_failures;
    rc = FAIL;
  } else {
    ++seam::dbinit_real_calls;
    rc = real();
  }
  seam::dbinit_inside.fetch_sub(1);
  return rc;
}

RETCODE dbsetlogintime(int seconds) {
  static auto real = seam::next<RETCODE (*)(int)>("dbsetlogintime");
  seam::settings_call mark;
  return real(seconds);
}

RETCODE dbsettime(int seconds) {
  static auto real = seam::next<RETCODE (*)(int)>("dbsettime");
  seam::settings_call mark;
  return real(seconds);
}

RETCODE dbsetopt(DBPROCESS* dbproc, int option, const char* char_param, int int_param) {
  static auto real = seam::next<RETCODE (*)(DBPROCESS*, int, const char*, int)>("dbsetopt");
  seam::settings_call mark;
  return real(dbproc, option, char_param, int_param);
}

STATUS dbnextrow(DBPROCESS* dbproc) {
  static auto real = seam::next<STATUS (*)(DBPROCESS*)>("dbnextrow");
  // Only fetches from results with columns count (not those of a session's own set-up).
  int n = dbnumcols(dbproc) > 0 ? seam::fail_row_call.load() : 0;
  // With 3 stored, successive calls take it to 2, 1 and 0, and the third one fails. A call that
  // loses the exchange to another thread reads on normally.
  if (n > 0 && seam::fail_row_call.compare_exchange_strong(n, n - 1) && n == 1) {
    if (seam::row_failure_text) {
      zk_err_handler(dbproc, EXCONVERSION, SYBECOFL, 0, const_cast<char*>(seam::row_failure_text),
                     nullptr);
    }
    return FAIL;
  }
  return real(dbproc);
}

RETCODE dbcmd(DBPROCESS* dbproc, const char* cmdstring) {
  static auto real = seam::next<RETCODE (*)(DBPROCESS*, const char*)>("dbcmd");
  seam::last_command = cmdstring ? cmdstring : "";
  return real(dbproc, cmdstring);
}

RETCODE dbresults(DBPROCESS* dbproc) {
  static auto real = seam::next<RETCODE (*)(DBPROCESS*)>("dbresults");
  const RETCODE rc = real(dbproc);
  const char* after = seam::cancel_after_text.load();
  // The exchange clears the trigger before cancelling, so the cancel runs once even if the same
  // batch text comes again.
  if (rc == NO_MORE_RESULTS && after && seam::last_command == after &&
      seam::cancel_after_text.compare_exchange_strong(after, nullptr)) {
    zelk_core_free(zelk_core_cancel(seam::cancel_request_id));
  }
  return rc;
}

}  // extern "C"
