#include "support/peer_node/peer_certificates.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ruvo/ssl/create_ssl.hpp"

namespace quorvex::test {

namespace fs = std::filesystem;

namespace {

ruvo::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return ruvo::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ensure_pair(const fs::path& ca_crt, const fs::path& ca_key, const fs::path& crt, const fs::path& key) {
  if (fs::exists(crt) && fs::exists(key)) return;
  ruvo::ssl::generate_ca_signed_cert(read_file(ca_crt), read_file(ca_key), crt, key);
}

}  // namespace

PeerCertificates::PeerCertificates(fs::path folder) : folder_(std::move(folder)) {
  ruvo::ssl::ensure_ssl_dirs({folder_, folder_ / "ca"});
  const fs::path ca = folder_ / "ca";
  if (!fs::exists(ca / "ruvo_ca.crt")) ruvo::ssl::make_ca_cert(ca / "ruvo_ca.crt", ca / "ruvo_ca.key");
  if (!fs::exists(ca / "private_ca.crt")) ruvo::ssl::make_ca_cert(ca / "private_ca.crt", ca / "private_ca.key");
}

PeerCredentials PeerCertificates::node(const std::string& name) const {
  const fs::path ca = folder_ / "ca";
  const fs::path root = folder_ / name;
  ruvo::ssl::ensure_ssl_dirs({root});
  PeerCredentials out;
  out.root = root;
  out.private_ca = {ca / "private_ca.crt", ca / "private_ca.key"};
  out.ruvo_ca = {ca / "ruvo_ca.crt", ca / "ruvo_ca.key"};
  out.public_crt = root / "public.crt";
  out.private_crt = root / "private.crt";
  ensure_pair(out.ruvo_ca.first, out.ruvo_ca.second, out.public_crt, root / "public.key");
  ensure_pair(out.private_ca.first, out.private_ca.second, out.private_crt, root / "private.key");
  out.config["ssl"]["public_crt"] = out.public_crt.string();
  out.config["ssl"]["public_key"] = (root / "public.key").string();
  out.config["ssl"]["private_crt"] = out.private_crt.string();
  out.config["ssl"]["private_key"] = (root / "private.key").string();
  return out;
}

qvrx_rs::bytes32 certificate_digest(const fs::path& pem_file) {
  const ruvo::Bytes pem = read_file(pem_file);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_free);
  if (!certificate) throw std::runtime_error("no certificate in " + pem_file.string());
  unsigned char digest[32];
  unsigned int length = 0;
  X509_digest(certificate.get(), EVP_sha256(), digest, &length);
  return qvrx_rs::bytes32::from_bytes(ruvo::ByteView(digest, length));
}

}  // namespace quorvex::test
