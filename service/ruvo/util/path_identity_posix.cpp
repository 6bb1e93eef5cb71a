/*
 * On POSIX the normalised path's own bytes serve as key.
 */
#include "ruvo/util/path_identity.hpp"

namespace ruvo::util::detail {

std::string platform_identity_key(const std::filesystem::path& normalised) { return normalised.native(); }

}  // namespace ruvo::util::detail
