#include "ruvo/server/tls_contexts.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/bytes.hpp"
#include "base/error_kinds.hpp"
#include "crypto/sha256.hpp"
#include "ruvo/util/ssl_check.hpp"

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

namespace ruvo::server {

namespace {

void set_minimum_tls12(ssl::context& context) {
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
    throw boost::system::system_error(boost::asio::error::invalid_argument, "minimum TLS version");
}

// Loading through Asio reports a missing file as an OpenSSL error; say which
// file it was.
void require_file(const fs::path& path) {
  if (!fs::exists(path))
    throw fs::filesystem_error("No such file or directory", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

// What every handshake of a node context would otherwise redo or lack.
void set_handshake_state(ssl::context& context, ssl::context::method method) {
  SSL_CTX* native = context.native_handle();
  // The chain sent with our certificate, built once: left to OpenSSL it is
  // built and verified again in every handshake. The root stays out (the
  // peer must hold it already to trust us).
  // A chain that cannot be completed is sent as far as it goes.
  if (SSL_CTX_build_cert_chain(native, SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR |
                                           SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR) == 0)
    ERR_clear_error();
  if (method == ssl::context::tls_server) {
    // A server that verifies its clients refuses, with a fatal alert, every
    // client offering to resume a session unless sessions are bound to a
    // context. A resumed session keeps the certificate verified when it was
    // made.
    static const unsigned char kSessionContext[] = "quorvex node";
    if (SSL_CTX_set_session_id_context(native, kSessionContext, sizeof(kSessionContext) - 1) != 1)
      throw boost::system::system_error(boost::asio::error::invalid_argument, "session id context");
  }
}

ssl::context node_context(ssl::context::method method, const fs::path& ca_cert, const fs::path& ca_key,
                          const fs::path& cert_path, const fs::path& key_path, bool check_permissions,
                          const Logger& log) {
  if (check_permissions) (void)util::verify_ssl_certs_and_keys({ca_cert, cert_path}, {ca_key, key_path}, log);
  ssl::context context(method);
  context.set_verify_mode(ssl::verify_none);
  require_file(ca_cert);
  context.load_verify_file(ca_cert.string());
  set_minimum_tls12(context);
  if (method == ssl::context::tls_server) {
    if (SSL_CTX_set_cipher_list(context.native_handle(), kServerCipherList) != 1)
      throw boost::system::system_error(boost::asio::error::invalid_argument, "cipher list");
  }
  require_file(cert_path);
  require_file(key_path);
  context.use_certificate_chain_file(cert_path.string());
  context.use_private_key_file(key_path.string(), ssl::context::pem);
  context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  set_handshake_state(context, method);
  return context;
}

ssl::context root_context(const fs::path& ca_cert_file, bool check_permissions, const Logger& log) {
  if (check_permissions) (void)util::verify_ssl_certs_and_keys({ca_cert_file}, {}, log);
  ssl::context context(ssl::context::tls_client);
  set_minimum_tls12(context);
  require_file(ca_cert_file);
  context.load_verify_file(ca_cert_file.string());
  context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  return context;
}

// At the leaf certificate, the name the stream announced (SNI) must match.
int verify_with_host_name(int preverified, X509_STORE_CTX* store) {
  if (!preverified) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl_object = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const char* host = ssl_object ? SSL_get_servername(ssl_object, TLSEXT_NAMETYPE_host_name) : nullptr;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (host == nullptr || cert == nullptr) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
  }
  const std::string name(host);
  const bool matches = X509_check_host(cert, name.data(), name.size(), 0, nullptr) == 1 ||
                       X509_check_ip_asc(cert, name.c_str(), 0) == 1;
  if (!matches) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return matches ? 1 : 0;
}

}  // namespace

ssl::context ssl_context_for_server(const fs::path& ca_cert, const fs::path& ca_key, const fs::path& cert_path,
                                    const fs::path& key_path, bool check_permissions, const Logger& log) {
  return node_context(ssl::context::tls_server, ca_cert, ca_key, cert_path, key_path, check_permissions, log);
}

ssl::context ssl_context_for_client(const fs::path& ca_cert, const fs::path& ca_key, const fs::path& cert_path,
                                    const fs::path& key_path, bool check_permissions, const Logger& log) {
  return node_context(ssl::context::tls_client, ca_cert, ca_key, cert_path, key_path, check_permissions, log);
}

ssl::context ssl_context_for_root(const fs::path& ca_cert_file, bool check_permissions, const Logger& log) {
  ssl::context context = root_context(ca_cert_file, check_permissions, log);
  SSL_CTX_set_verify(context.native_handle(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     verify_with_host_name);
  return context;
}

ssl::context pool_ssl_context_for_root(const fs::path& ca_cert_file, bool check_permissions, const Logger& log) {
  return root_context(ca_cert_file, check_permissions, log);
}

qvrx_rs::bytes32 calculate_node_id(const fs::path& cert_path) {
  std::ifstream in(cert_path, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("No such file or directory", cert_path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  ERR_clear_error();
  if (cert == nullptr) throw ruvo::ValueError("Unable to load PEM file: " + cert_path.string());
  std::unique_ptr<X509, decltype(&X509_free)> owned(cert, X509_free);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  if (length <= 0) throw ruvo::ValueError("cannot encode certificate: " + cert_path.string());
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owned(der, [](unsigned char* p) { OPENSSL_free(p); });
  return qvrx_rs::bytes32(crypto::sha256(der, static_cast<std::size_t>(length)));
}

}  // namespace ruvo::server
