/*
 * On POSIX two components match only when spelled exactly alike.
 */
#include "ruvo/util/path_platform.hpp"

namespace ruvo::util::detail {

bool same_path_part(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

}  // namespace ruvo::util::detail
