#include "shell/console.hpp"

namespace quorvex::shell {

void preparePlatform() {}

}  // namespace quorvex::shell
