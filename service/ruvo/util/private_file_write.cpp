/*
 * Builds the names of temporary files and later parses them back to find leftovers. The process id
 * inside the name links the two: clean-up removes an entry only when the name parses fully and
 * that process has ended. A change to the name format must be made on both sides.
 */
#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "ruvo/util/private_file_write_detail.hpp"

namespace ruvo::util::detail {
namespace {

// The pid of `name` when it is `<prefix><pid>.<16 hex>.tmp`.
std::optional<std::uint64_t> temporary_owner(std::string_view name, std::string_view prefix) {
  // A prefix of just "." comes from an empty target name and would match unrelated dot files.
  if (prefix.size() <= 1 || !name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandomDigits = 16;
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The shortest remainder is 18 characters: one pid digit, a dot and 16 hex digits.
  if (name.size() < kRandomDigits + 2 || name[name.size() - kRandomDigits - 1] != '.') return std::nullopt;
  for (const char c : name.substr(name.size() - kRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view digits = name.substr(0, name.size() - kRandomDigits - 1);
  // Nineteen decimal digits stay below 2^64, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t pid = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return pid;
}

}  // namespace

std::string temporary_name_for(const std::filesystem::path& target_name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  // Sixteen hex digits and the terminating null.
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return target_name.filename().string() + "." + std::to_string(current_process_id()) + "." + suffix + ".tmp";
}

void remove_stale_temporaries(const std::filesystem::path& folder,
                              const std::filesystem::path& target_name) noexcept {
  try {
    const std::string name_prefix = target_name.filename().string() + ".";
    const std::string stem_prefix = target_name.filename().stem().string() + ".";
    const std::uint64_t own = current_process_id();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder.empty() ? std::filesystem::path(".") : folder, error);
    if (error) return;
    for (const auto& entry : entries) {
      const std::string name = entry.path().filename().string();
      std::optional<std::uint64_t> owner = temporary_owner(name, name_prefix);
      // For "cache.dat" the stem prefix "cache." also matches "cache.dat.12.<hex>.tmp", but
      // "dat.12" is no number, so the full name is tried first.
      if (!owner) owner = temporary_owner(name, stem_prefix);
      if (!owner || *owner == own || process_is_running(*owner)) continue;
      std::error_code ignored;
      std::filesystem::remove_all(entry.path(), ignored);
    }
  } catch (const std::exception&) {
    // Clean-up never stands in the way of the save itself.
  }
}

}  // namespace ruvo::util::detail
