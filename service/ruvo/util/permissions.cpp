#include "ruvo/util/permissions.hpp"

#include <system_error>

namespace ruvo::util {

std::pair<bool, int> verify_file_permissions(const std::filesystem::path& path, int mask) {
  // status() follows symbolic links; a file that is missing or cannot be
  // examined sets the error.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) throw std::filesystem::filesystem_error("cannot read the permissions of", path, error);
  const int mode = static_cast<int>(status.permissions()) & 0777;
  return {(mode & mask) == 0, mode};
}

std::string octal_mode_string(int mode) {
  // Written as "0o<octal digits>" (a minus sign first when negative); only
  // the last three characters are kept.
  const bool negative = mode < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(mode) : mode;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 8));
    magnitude /= 8;
  } while (magnitude != 0);
  const std::string written = std::string(negative ? "-" : "") + "0o" + digits;
  return "0" + written.substr(written.size() - 3);
}

}  // namespace ruvo::util
