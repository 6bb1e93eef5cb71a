// Windows: file mode bits say nothing about access there, so the TLS file
// checks and repairs do no work. Not built on Linux.
#ifdef _WIN32

#include "ruvo/util/ssl_check.hpp"

namespace ruvo::util {

std::vector<TooOpenFile> verify_ssl_certs_and_keys(const std::vector<std::filesystem::path>&,
                                                   const std::vector<std::filesystem::path>&, const ruvo::Logger&) {
  return {};
}

void check_ssl(const std::filesystem::path&) {}

std::pair<bool, bool> check_and_fix_permissions_for_ssl_file(const std::filesystem::path&, int, int) {
  return {true, false};
}

void fix_ssl(const std::filesystem::path&, const Lockfile*) {}

}  // namespace ruvo::util

#endif  // _WIN32
