#pragma once
// TLS contexts of the service's links and the node id of a certificate.
//
// - ssl_context_for_server: the listening side; clients must present a
//   certificate that chains to the CA file.
// - ssl_context_for_client: the connecting side; presents its own
//   certificate and requires the server's to chain to the CA file.
// - ssl_context_for_root: connecting, trusts one CA file, presents nothing,
//   and checks the server's name (the stream's SNI name) against the
//   certificate.
// - pool_ssl_context_for_root: the pool link's variant of the root context:
//   the pool server's certificate must chain to the pool's CA file, whatever
//   name it carries.
// No host-name check is made by the first two: nodes are known by their CA.
// Every context requires TLS 1.2 or later and verifies its peer.
//
// A context is made once by its owner and then shared by every connection
// the owner opens (Asio allows that from one thread). Failures: a missing or
// unreadable file, a file that is not PEM, a key that does not match its
// certificate: boost::system::system_error; nothing is retried.
//
// Include only where TLS is used: this header brings in Asio's TLS layer.

#include <filesystem>

#include <boost/asio/ssl/context.hpp>

#include "base/logger.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace ruvo::server {

// The cipher list of listening contexts (TLS 1.2 suites, in order of
// preference; TLS 1.3 suites stay at the library's defaults).
inline constexpr const char* kServerCipherList =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:ECDHE-RSA-AES128-SHA256";

// With `check_permissions` the files are first handed to the permission
// check (its findings are logged through `log`, never fatal). `ca_key` is
// passed only to that check; it is not loaded.
boost::asio::ssl::context ssl_context_for_server(const std::filesystem::path& ca_cert,
                                                 const std::filesystem::path& ca_key,
                                                 const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path,
                                                 bool check_permissions = true, const Logger& log = nullptr);

boost::asio::ssl::context ssl_context_for_client(const std::filesystem::path& ca_cert,
                                                 const std::filesystem::path& ca_key,
                                                 const std::filesystem::path& cert_path,
                                                 const std::filesystem::path& key_path,
                                                 bool check_permissions = true, const Logger& log = nullptr);

// The server's certificate must name the host that the stream announces as
// its SNI name; a stream without one fails the handshake.
boost::asio::ssl::context ssl_context_for_root(const std::filesystem::path& ca_cert_file,
                                               bool check_permissions = true, const Logger& log = nullptr);

boost::asio::ssl::context pool_ssl_context_for_root(const std::filesystem::path& ca_cert_file,
                                                    bool check_permissions = true, const Logger& log = nullptr);

// SHA-256 of the DER form of the PEM certificate in `cert_path`. A missing
// file: std::filesystem::filesystem_error; content that is no PEM
// certificate: ruvo::ValueError.
qvrx_rs::bytes32 calculate_node_id(const std::filesystem::path& cert_path);

}  // namespace ruvo::server
