#include "password.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "interrupt.h"

namespace zelk {

std::optional<std::string> prompt_password(const std::string& prompt) {
  const int fd = STDIN_FILENO;
  if (!isatty(fd)) return std::nullopt;
  termios saved;
  if (tcgetattr(fd, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ECHONL;
  interrupt_guard_terminal(fd, &saved);
  // Echo goes off before the prompt shows: a flush after it would discard a password typed
  // as soon as the prompt appeared.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  fputs(prompt.c_str(), stderr);
  fflush(stderr);
  std::string line;
  bool got_line = false;
  char c;
  // Byte by byte, so that nothing after the line is taken from standard input.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') {
      got_line = true;
      break;
    }
    line += c;
  }
  tcsetattr(fd, TCSANOW, &saved);
  interrupt_release_terminal();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!got_line && line.empty()) return std::nullopt;
  return line;
}

}  // namespace zelk
