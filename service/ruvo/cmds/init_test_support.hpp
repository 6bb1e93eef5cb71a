#pragma once
// Checks of a root folder's set-up for the first-run tests: the node
// certificates against the CAs in place, the database's version record, and
// what a CA installation may have left beside config/ssl.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>


namespace ruvo::cmds::test {

namespace detail {

inline X509* read_certificate(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

}  // namespace detail

// The node certificates under `root`/config/ssl that the CA in place did
// not sign (private_* by ca/private_ca.crt, public_* by ca/ruvo_ca.crt), and
// a line for a CA that cannot be read. Empty when every one verifies.
inline std::vector<std::string> unverified_certificates(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path ssl_dir = root / "config" / "ssl";
  std::vector<std::string> failures;
  X509* private_ca = detail::read_certificate(ssl_dir / "ca" / "private_ca.crt");
  X509* network_ca = detail::read_certificate(ssl_dir / "ca" / "ruvo_ca.crt");
  if (!private_ca) failures.push_back("no private CA");
  if (!network_ca) failures.push_back("no network CA");
  std::error_code ec;
  if (private_ca && network_ca && fs::is_directory(ssl_dir, ec)) {
    for (const auto& node : fs::directory_iterator(ssl_dir)) {
      if (!node.is_directory() || node.path().filename() == "ca" || node.path().filename() == "network_ca") continue;
      for (const auto& file : fs::directory_iterator(node.path())) {
        if (!file.is_regular_file() || file.path().extension() != ".crt") continue;
        const bool is_private = file.path().filename().string().starts_with("private_");
        X509* cert = detail::read_certificate(file.path());
        EVP_PKEY* key = X509_get0_pubkey(is_private ? private_ca : network_ca);
        if (!cert || X509_verify(cert, key) != 1) failures.push_back(file.path().string());
        X509_free(cert);
      }
    }
  }
  X509_free(private_ca);
  X509_free(network_ca);
  return failures;
}

// The version record of the database at `path`; 0 when the file is missing
// or holds none.
inline int stamped_version(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  sqlite3* db = nullptr;
  int version = 0;
  if (sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT version FROM database_version", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      version = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return version;
}

// Folders that a CA installation stages or sets aside ("ssl.new.*",
// "ssl.old.*" beside config/ssl, "ca.new.*", "ca.old.*" inside it).
inline std::vector<std::string> install_leftovers(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (const fs::path& folder : {root / "config", root / "config" / "ssl"}) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      for (const char* prefix : {"ssl.new.", "ssl.old.", "ca.new.", "ca.old."})
        if (name.starts_with(prefix)) found.push_back(entry.path().string());
    }
  }
  return found;
}

}  // namespace ruvo::cmds::test
