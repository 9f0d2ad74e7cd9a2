// The password: never on the command line unless the user insists with -P.
#pragma once

#include <optional>
#include <string>

namespace zelk {

// Asks for the password on the terminal that standard input is, without echo. nullopt when
// standard input is not a terminal or the input ends before a line.
std::optional<std::string> prompt_password(const std::string& prompt);

}  // namespace zelk
