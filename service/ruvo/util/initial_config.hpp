#pragma once
// The packaged default configuration texts, embedded in the program. Each
// is named "initial-" followed by the configuration file name it serves.

#include <optional>
#include <string_view>

namespace ruvo::util {

// The text of the resource `resource_name` ("initial-config.yaml"); none
// when there is no such resource.
std::optional<std::string_view> initial_config_resource(std::string_view resource_name);

}  // namespace ruvo::util
