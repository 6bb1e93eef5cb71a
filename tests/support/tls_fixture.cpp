/*
 * Builds a small certificate chain with OpenSSL and turns it into Asio TLS contexts. Both
 * constructors end with the same three PEM texts: one makes its own CA, the other parses the CA it
 * is given, and either then has new_cert sign a fresh server key. The contexts and write_files
 * work from those texts alone, so no OpenSSL object outlives construction. Failures caught by
 * check() throw std::runtime_error, and the unique_ptr aliases free whatever was made by then.
 */
#include "support/tls_fixture.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace quorvex::test {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS fixture: ") + what);
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Adds one extension written in OpenSSL's configuration syntax, where a leading "critical," sets
// the critical flag. No configuration database is attached, so the value must be complete in
// itself.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, so ext is still owned here and has to be freed; -1 appends it
  // after the others.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Null issuer and issuer_key make a self-signed certificate; otherwise both must be given and
// belong together. The serial must differ from others under the same issuer.
Cert new_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvex tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // For a self-signed certificate the signer is this certificate, so its subject has to be filled
  // in before it is copied as the issuer.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The BIO reads the string's memory without copying it, so pem must outlive the result.
Bio bio_of(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "PEM buffer");
  return bio;
}

}  // namespace

TlsFixture::TlsFixture(const std::string& ca_cert_pem, const std::string& ca_key_pem) {
  // The temporary BIO lasts until the end of this statement, long enough for the parse.
  Cert ca(PEM_read_bio_X509(bio_of(ca_cert_pem).get(), nullptr, nullptr, nullptr));
  check(ca != nullptr, "reading the CA certificate");
  Pkey ca_key(PEM_read_bio_PrivateKey(bio_of(ca_key_pem).get(), nullptr, nullptr, nullptr));
  check(ca_key != nullptr, "reading the CA key");
  // A key from another pair would still sign, but clients trusting this CA would then reject the
  // server certificate.
  check(X509_check_private_key(ca.get(), ca_key.get()) == 1, "the CA key does not belong to the CA certificate");
  Pkey server_key = new_key();
  // Serial numbers are unique per CA (RFC 5280): each run's server
  // certificate takes one of its own.
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), static_cast<long>(std::time(nullptr)),
                         false);
  ca_cert_pem_ = ca_cert_pem;
  server_cert_pem_ = pem_of(server.get());
  server_key_pem_ = pem_of(server_key.get());
}

TlsFixture::TlsFixture() {
  Pkey ca_key = new_key();
  // The CA signs itself with serial 1, so the server certificate below takes 2.
  Cert ca = new_cert(ca_key.get(), "Quorvex test CA", nullptr, nullptr, 1, true);
  Pkey server_key = new_key();
  Cert server = new_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  ca_cert_pem_ = pem_of(ca.get());
  server_cert_pem_ = pem_of(server.get());
  server_key_pem_ = pem_of(server_key.get());
}

boost::asio::ssl::context TlsFixture::server_context() const {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
  context.set_options(boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                      boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  context.use_certificate_chain(boost::asio::buffer(server_cert_pem_));
  context.use_private_key(boost::asio::buffer(server_key_pem_), boost::asio::ssl::context::pem);
  return context;
}

boost::asio::ssl::context TlsFixture::client_context() const {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  context.add_certificate_authority(boost::asio::buffer(ca_cert_pem_));
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

boost::asio::ssl::context TlsFixture::untrusting_client_context() {
  boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
  // No authority is added and the system's default paths are not loaded, so no chain can verify.
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

void TlsFixture::write_files(const std::filesystem::path& folder) const {
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream out(folder / name, std::ios::binary);
    out << text;
    // A failed open is caught here too, since writing to a failed stream leaves it failed.
    check(static_cast<bool>(out), "writing a file");
  };
  write("ca.crt", ca_cert_pem_);
  write("server.crt", server_cert_pem_);
  write("server.key", server_key_pem_);
}

}  // namespace quorvex::test
