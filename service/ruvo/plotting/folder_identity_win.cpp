/*
 * Hashes the canonical path, in which links are resolved, so two names of one folder give the same
 * pair.
 */
#include "ruvo/plotting/folder_identity.hpp"

#include <functional>
#include <system_error>

namespace ruvo::plotting {

std::optional<std::pair<std::uint64_t, std::uint64_t>> folder_identity(const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(folder, error);
  if (error) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{0, std::hash<std::filesystem::path>{}(canonical)};
}

}  // namespace ruvo::plotting
