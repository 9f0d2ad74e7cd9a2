// The error envelope every command answers when it cannot do its work, as the tests expect it.
#pragma once

#include <string>

inline std::string envelope(const std::string& error) {
  return "{\"ok\":false,\"error\":\"" + error + "\"}";
}
