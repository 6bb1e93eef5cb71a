/*
 * Checks and repairs the permission bits of TLS files on systems other than Windows. Checking
 * collects the offending files into one list and changes nothing; repairing goes file by file and
 * resets the mode. Both get their paths from configured_ssl_file_paths, so the public bundle is
 * not touched by check_ssl or fix_ssl.
 */
#ifndef _WIN32

#include <iostream>

#include "ruvo/util/permissions.hpp"
#include "ruvo/util/ssl_check.hpp"
#include "ruvo/util/ssl_check_paths.hpp"

namespace ruvo::util {

namespace {

// With the error_code overload a failed query does not throw; it gives false, and the file is then
// treated as missing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void check_files(const std::vector<std::filesystem::path>& paths, int mask, int expected_mode,
                 const ruvo::Logger& log, std::vector<TooOpenFile>& too_open) {
  for (const auto& path : paths) {
    if (!file_exists(path)) continue;
    const auto [valid, mode] = verify_file_permissions(path, mask);
    if (valid) continue;
    if (log) log->warn("{}", get_ssl_perm_warning(path, mode, expected_mode));
    too_open.push_back(TooOpenFile{path, mode, expected_mode});
  }
}

}  // namespace

std::vector<TooOpenFile> verify_ssl_certs_and_keys(const std::vector<std::filesystem::path>& cert_paths,
                                                   const std::vector<std::filesystem::path>& key_paths,
                                                   const ruvo::Logger& log) {
  std::vector<TooOpenFile> too_open;
  // Both calls append to the same list, so certificates come before keys in the result.
  check_files(cert_paths, RESTRICT_MASK_CERT_FILE, DEFAULT_PERMISSIONS_CERT_FILE, log, too_open);
  check_files(key_paths, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE, log, too_open);
  return too_open;
}

void check_ssl(const std::filesystem::path& root_path) {
  const SslFilePaths paths = detail::configured_ssl_file_paths(root_path);
  // Passing the logger makes this call log each file; the loop below repeats the same texts on
  // standard output.
  const auto too_open = verify_ssl_certs_and_keys(paths.cert_paths, paths.key_paths,
                                                  ruvo::get_logger("ruvo.util.ssl_check"));
  if (too_open.empty()) return;
  for (const auto& file : too_open) {
    std::cout << get_ssl_perm_warning(file.path, file.actual_mode, file.expected_mode) << "\n";
  }
  std::cout << "Certificate files should have mode 0644 and private key files mode 0600." << std::endl;
}

std::pair<bool, bool> check_and_fix_permissions_for_ssl_file(const std::filesystem::path& file, int mask,
                                                             int updated_mode) {
  if (!file_exists(file)) return {true, false};
  const auto [valid, mode] = verify_file_permissions(file, mask);
  if (valid) return {true, false};
  std::error_code error;
  // `replace` sets the whole mode instead of clearing only the masked bits: a key file at 0640 has
  // 0040 in common with the mask 0077 and becomes 0600. The error_code form lets a failure be
  // logged and returned.
  std::filesystem::permissions(file, static_cast<std::filesystem::perms>(updated_mode),
                               std::filesystem::perm_options::replace, error);
  if (error) {
    ruvo::get_logger("ruvo.util.ssl_check")
        ->error("Failed to change permissions of {} to {}: {}", file.string(), octal_mode_string(updated_mode),
                error.message());
    return {false, false};
  }
  return {false, true};
}

void fix_ssl(const std::filesystem::path& root_path, const Lockfile* held) {
  const SslFilePaths paths = detail::configured_ssl_file_paths(root_path, nullptr, held);
  for (const auto& path : paths.cert_paths) {
    // The result is ignored on purpose of carrying on: a file that cannot be changed has been
    // logged, and the next ones still get their turn.
    check_and_fix_permissions_for_ssl_file(path, RESTRICT_MASK_CERT_FILE, DEFAULT_PERMISSIONS_CERT_FILE);
  }
  for (const auto& path : paths.key_paths) {
    check_and_fix_permissions_for_ssl_file(path, RESTRICT_MASK_KEY_FILE, DEFAULT_PERMISSIONS_KEY_FILE);
  }
}

}  // namespace ruvo::util

#endif  // !_WIN32
