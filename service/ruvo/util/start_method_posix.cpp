/*
 * Defines the default start method name for this platform's build.
 */
#include "ruvo/util/config_overrides.hpp"

namespace ruvo::util {

const std::string_view platform_default_start_method = "linux_default";

}  // namespace ruvo::util
