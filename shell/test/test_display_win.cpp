// Windows: the desktop tests that need a real window are Linux tests (the
// installed product's run under wine stands in for them), so the tests run on
// the offscreen platform unless one is named.
#include <cstdlib>

#include "shell/test/test_display.hpp"

namespace quorvex::shell::test {

void prepareTestDisplay(int, char**) {
  if (!std::getenv("QT_QPA_PLATFORM")) _putenv_s("QT_QPA_PLATFORM", "offscreen");
}

}  // namespace quorvex::shell::test
