#pragma once
// The console that the service program writes its text to
// (console_output_posix.cpp, console_output_win.cpp).

namespace ruvo::util {

// Makes the console show the program's output as UTF-8, the encoding of
// every text it writes (log lines, plot paths). On Windows sets the console
// output code page to UTF-8 (a console's own default is the OEM code page,
// which garbles non-ASCII letters); nothing elsewhere, where terminals take
// the bytes as they are. Without a console nothing changes. Call once at
// start, before any output.
void use_utf8_console_output() noexcept;

}  // namespace ruvo::util
