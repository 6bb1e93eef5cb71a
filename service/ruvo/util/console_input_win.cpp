// Windows console input without echo. Not built on Linux.
#ifdef _WIN32

#include <cstdio>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ruvo/util/console_input.hpp"

namespace ruvo::util {

std::optional<std::string> read_console_line_without_echo() {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // GetConsoleMode fails for a pipe or file, so its result also tells whether there is an echo to
  // switch off.
  const bool console = ::GetConsoleMode(input, &saved) != 0;
  if (console) ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::string line;
  bool got_any = false;
  // c is an int so that EOF stays distinct from byte 0xFF.
  for (int c; (c = std::fgetc(stdin)) != EOF;) {
    got_any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (console) {
    ::SetConsoleMode(input, saved);
    // With echo off the Enter key shows nothing, so the line break is written here.
    std::fputs("\n", stdout);
  }
  // Input that ends without a newline still counts as a line if any byte came.
  if (!got_any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void enable_console_colours() {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // The flag is added to the current mode, so other output settings stay; redirected output has no
  // mode and is left alone.
  if (::GetConsoleMode(output, &mode)) ::SetConsoleMode(output, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace ruvo::util

#endif
