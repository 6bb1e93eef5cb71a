/*
 * Creates the key and certificate files that test peers use for TLS and reads some of them back.
 * The PeerCertificates constructor puts two CAs on disk, and node() signs a node's pairs with
 * them, generating a pair just when a file of it is absent, so asking again for a name gives the
 * same identity. make_network_identity signs with the same network CA but keeps its result in
 * memory. The functions that sign read the CA files back from disk, so a PeerCertificates must
 * have been constructed on the folder first.
 */
#include "support/peer_node/peer_certificates.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ruvo/ssl/create_ssl.hpp"

namespace quorvex::test {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened throws with its path.
ruvo::Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return ruvo::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A certificate is useless without its own key, so if either file is absent the generator runs for
// both paths.
void ensure_pair(const fs::path& ca_crt, const fs::path& ca_key, const fs::path& crt, const fs::path& key) {
  if (fs::exists(crt) && fs::exists(key)) return;
  ruvo::ssl::generate_ca_signed_cert(read_file(ca_crt), read_file(ca_key), crt, key);
}

}  // namespace

PeerCertificates::PeerCertificates(fs::path folder) : folder_(std::move(folder)) {
  // The folders come first because the CA files are written into them. The member is used here
  // since the parameter has been moved from.
  ruvo::ssl::ensure_ssl_dirs({folder_, folder_ / "ca"});
  const fs::path ca = folder_ / "ca";
  // The certificate file stands for the whole pair: when it exists, the key is expected beside it.
  if (!fs::exists(ca / "ruvo_ca.crt")) ruvo::ssl::make_ca_cert(ca / "ruvo_ca.crt", ca / "ruvo_ca.key");
  if (!fs::exists(ca / "private_ca.crt")) ruvo::ssl::make_ca_cert(ca / "private_ca.crt", ca / "private_ca.key");
}

// Changes files but not the object, hence const. The public pair is signed by the network CA and
// the private pair by the private CA; swapping them would break the chain a peer checks.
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
  // The paths derive from folder_, so they are absolute when the constructor was given an absolute
  // folder.
  out.config["ssl"]["public_crt"] = out.public_crt.string();
  out.config["ssl"]["public_key"] = (root / "public.key").string();
  out.config["ssl"]["private_crt"] = out.private_crt.string();
  out.config["ssl"]["private_key"] = (root / "private.key").string();
  return out;
}

namespace {

// The pointer leads into the BIO's own buffer, so the text is copied out before the caller frees
// the BIO. The length is passed explicitly because the buffer has no terminating zero.
std::string pem_of(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

PemIdentity make_network_identity(const PeerCertificates& certificates) {
  const fs::path ca = certificates.folder() / "ca";
  const ruvo::Bytes ca_crt_pem = read_file(ca / "ruvo_ca.crt");
  const ruvo::Bytes ca_key_pem = read_file(ca / "ruvo_ca.key");
  // BIO_new_mem_buf does not copy: the BIOs read from the two byte buffers above, which must
  // outlive them.
  std::unique_ptr<BIO, decltype(&BIO_free)> crt_bio(
      BIO_new_mem_buf(ca_crt_pem.data(), static_cast<int>(ca_crt_pem.size())), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
      BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> ca_crt(PEM_read_bio_X509(crt_bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ca_key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!ca_crt || !ca_key) throw std::runtime_error("cannot read the network CA");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> crt(X509_new(), X509_free);
  // Shared by all calls in the process, so certificates of one issuer get different serial
  // numbers: 1001, then 1002 and so on.
  static long serial = 1000;
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(crt.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(crt.get()), ++serial);
  // Starting a day (86400 seconds) in the past keeps the certificate valid for a clock that runs a
  // little behind.
  X509_gmtime_adj(X509_getm_notBefore(crt.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(crt.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(crt.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ruvo"), -1, -1, 0);
  // Must equal the CA's subject, by which a verifier finds the issuer.
  X509_set_issuer_name(crt.get(), X509_get_subject_name(ca_crt.get()));
  X509_set_pubkey(crt.get(), key.get());
  // Signing comes last, since the signature covers the fields set above and a later change would
  // invalidate it.
  if (X509_sign(crt.get(), ca_key.get(), EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");

  PemIdentity out;
  std::unique_ptr<BIO, decltype(&BIO_free)> crt_out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(crt_out.get(), crt.get());
  out.certificate = pem_of(crt_out.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_out(BIO_new(BIO_s_mem()), BIO_free);
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key = pem_of(key_out.get());
  return out;
}

// X509_digest hashes the DER encoding, so line breaks or text around the PEM block do not affect
// the result. Just the first certificate in the file is read.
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
