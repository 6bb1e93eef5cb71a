/*
 * Supplies the empty counterpart of the Windows call, so callers need no platform check.
 */
#include "ruvo/util/console_output.hpp"

namespace ruvo::util {

void use_utf8_console_output() noexcept {}

}  // namespace ruvo::util
