// The settings JSON of a call to the test server on 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>

namespace testing_common {

// {"host":"127.0.0.1","port":P,"user":U,"password":W<more>}: `more` holds further members, each
// with its leading comma. The user and password stand between quotes as given (escape them).
inline std::string conn_json(uint16_t port, const std::string& user, const std::string& password,
                             const std::string& more = "") {
  return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"" + user +
         "\",\"password\":\"" + password + "\"" + more + "}";
}

}  // namespace testing_common
