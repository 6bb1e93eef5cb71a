/*
 * Reads the line byte by byte from stdin, with the terminal's echo off from before the first byte
 * until after the last.
 */
#ifndef _WIN32

#include <cstdio>

#include <termios.h>
#include <unistd.h>

#include "ruvo/util/console_input.hpp"

namespace ruvo::util {

std::optional<std::string> read_console_line_without_echo() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool restore = false;
  // restore becomes true only once the quiet settings are in force, so saved is never written back
  // without having been read.
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // ECHONL still shows the Enter key's newline, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    // TCSAFLUSH also drops input typed before the switch.
    restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  std::string line;
  bool got_any = false;
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got_any = true;
    if (c == '\n') {
      break;
    }
    line += static_cast<char>(c);
  }
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // An empty line gives "", while end of input before any byte gives nullopt.
  if (!got_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void enable_console_colours() {}

}  // namespace ruvo::util

#endif
