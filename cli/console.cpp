/*
 * Prompts and reads a line on the controlling terminal through /dev/tty, switching echo off
 * meanwhile; the other two functions need little because text here is UTF-8.
 */
#include "cli/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/text.h"

namespace nelvik::cli {

std::optional<std::string> ReadHidden(const char* prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  termios saved{};
  bool restore = ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still echoes the Enter key, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  ssize_t ignored = ::write(fd, prompt, std::char_traits<char>::length(prompt));
  (void)ignored;
  std::string line;
  char c;
  bool got_any = false;
  while (::read(fd, &c, 1) == 1) {
    got_any = true;
    if (c == '\n') break;
    line += c;
  }
  if (restore) ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::close(fd);
  // Enter alone gives an empty line, not nullopt.
  if (!got_any) return std::nullopt;
  return line;
}

void UseUtf8Console() {}  // the terminal takes UTF-8 as it is

std::optional<std::u16string> ConsoleText(std::string_view bytes) {
  return FromUtf8Exact(bytes);
}

}  // namespace nelvik::cli
