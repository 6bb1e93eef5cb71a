#include <windows.h>

#include "ruvo/util/console_output.hpp"

namespace ruvo::util {

void use_utf8_console_output() noexcept {
  // Fails without a console (output to a pipe or a file), where the bytes
  // pass unchanged anyway.
  (void)::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace ruvo::util
