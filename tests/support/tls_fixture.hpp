#pragma once
// TLS material for tests, made in memory at construction with OpenSSL: a test
// CA (or a given one) and a server certificate it signed (EC P-256, valid from a day ago for a
// year, names 127.0.0.1, ::1 and localhost), plus Asio TLS contexts for a
// loopback server that presents the certificate and a client that trusts
// only the test CA. Nothing is written to disk unless asked.
//
// Include only in tests that open TLS sockets: this header brings in Asio's
// TLS layer. Not thread-safe while being built; the PEM texts may be read from
// any thread afterwards.

#include <filesystem>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace quorvex::test {

class TlsFixture {
 public:
  TlsFixture();
  // The server certificate signed by a CA that exists already (PEM texts of
  // its certificate and private key), so that a program built with that CA
  // file trusts this server.
  TlsFixture(const std::string& ca_cert_pem, const std::string& ca_key_pem);

  const std::string& ca_cert_pem() const { return ca_cert_pem_; }
  const std::string& server_cert_pem() const { return server_cert_pem_; }
  const std::string& server_key_pem() const { return server_key_pem_; }

  // A server context presenting the server certificate (TLS 1.2 or later).
  boost::asio::ssl::context server_context() const;
  // A client context that verifies the server against the test CA.
  boost::asio::ssl::context client_context() const;
  // A client context that trusts nothing (its handshake with our server fails).
  static boost::asio::ssl::context untrusting_client_context();

  // Writes ca.crt, server.crt and server.key into `folder`.
  void write_files(const std::filesystem::path& folder) const;

 private:
  std::string ca_cert_pem_;
  std::string server_cert_pem_;
  std::string server_key_pem_;
};

}  // namespace quorvex::test
