#include "ruvo/ssl/create_ssl.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/ssl/replace_file.hpp"
#include "ruvo/util/local_time.hpp"
#include "ruvo/util/ssl_check.hpp"

namespace fs = std::filesystem;

namespace ruvo::ssl {

namespace {

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free_all(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct NameFree {
  void operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

constexpr std::string_view kOrganizationalUnit = "Dederod Udizodu Zodivivo";
constexpr std::int64_t kOneDay = 24 * 60 * 60;

[[noreturn]] void fail(const std::string& what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw ruvo::RuntimeError(text);
}

template <class T>
T* check(T* p, const char* what) {
  if (p == nullptr) fail(what);
  return p;
}

void check(int ok, const char* what) {
  if (ok <= 0) fail(what);
}

// Never prompts: keys are expected without a passphrase.
int no_password(char*, int, int, void*) { return 0; }

BioPtr memory_bio(ruvo::ByteView data) {
  return BioPtr(check(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), "BIO_new_mem_buf"));
}

ruvo::Bytes bio_bytes(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return ruvo::Bytes(data, data + size);
}

X509Ptr parse_certificate(ruvo::ByteView pem) {
  BioPtr bio = memory_bio(pem);
  return X509Ptr(check(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr), "cannot parse the CA certificate"));
}

PkeyPtr parse_private_key(ruvo::ByteView pem) {
  BioPtr bio = memory_bio(pem);
  return PkeyPtr(check(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr), "cannot parse the CA key"));
}

PkeyPtr new_rsa_key() {
  return PkeyPtr(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), "RSA key generation"));
}

// 20 bytes from the system's random source, shifted right one bit: a
// positive serial of at most 159 bits.
void set_random_serial(X509* cert) {
  std::array<std::uint8_t, 20> random{};
  qvrx_rs::system_random_bytes(random);
  BnPtr bn(check(BN_bin2bn(random.data(), static_cast<int>(random.size()), nullptr), "BN_bin2bn"));
  check(BN_rshift1(bn.get(), bn.get()), "BN_rshift1");
  check(BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)), "BN_to_ASN1_INTEGER");
}

void add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
  check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0),
        "X509_NAME_add_entry_by_txt");
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(check(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "X509V3_EXT_conf_nid"));
  check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

void set_time(ASN1_TIME* field, std::time_t when) {
  // ASN1_TIME_set writes UTCTime up to 2049 and GeneralizedTime from 2050 on.
  check(ASN1_TIME_set(field, when) != nullptr ? 1 : 0, "ASN1_TIME_set");
}

CrtAndKey encode(X509* cert, EVP_PKEY* key) {
  BioPtr crt_bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  check(PEM_write_bio_X509(crt_bio.get(), cert), "PEM_write_bio_X509");
  BioPtr key_bio(check(BIO_new(BIO_s_mem()), "BIO_new"));
  // PKCS #8, unencrypted.
  check(PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
  return {bio_bytes(crt_bio.get()), bio_bytes(key_bio.get())};
}

std::time_t now_utc() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

// The local wall-clock time read as if it were UTC.
std::time_t local_time_as_utc() {
  const std::tm local = util::local_time(now_utc());
  const std::chrono::sys_days day{std::chrono::year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
  return std::chrono::system_clock::to_time_t(day + std::chrono::hours{local.tm_hour} +
                                              std::chrono::minutes{local.tm_min} +
                                              std::chrono::seconds{local.tm_sec});
}

CrtAndKey make_ca_pem() {
  PkeyPtr key = new_rsa_key();
  X509Ptr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  NamePtr name(check(X509_NAME_new(), "X509_NAME_new"));
  add_name_entry(name.get(), "O", "Ruvo");
  add_name_entry(name.get(), "CN", "Ruvo CA");
  add_name_entry(name.get(), "OU", kOrganizationalUnit);
  check(X509_set_subject_name(cert.get(), name.get()), "X509_set_subject_name");
  check(X509_set_issuer_name(cert.get(), name.get()), "X509_set_issuer_name");
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  set_random_serial(cert.get());
  set_time(X509_getm_notBefore(cert.get()), now_utc());
  set_time(X509_getm_notAfter(cert.get()), now_utc() + 3650 * kOneDay);
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()), "X509_sign");
  return encode(cert.get(), key.get());
}


void write_one(const fs::path& path, ruvo::ByteView data, int mode, bool overwrite) {
  if (!overwrite && fs::exists(path)) return;
  detail::write_file_replacing(path, data, mode);
}

fs::path under(const fs::path& root, const fs::path& p) { return p.is_absolute() ? p : root / p; }

}  // namespace

ruvo::Bytes read_file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fs::filesystem_error("cannot open file", path, std::make_error_code(std::errc::no_such_file_or_directory));
  ruvo::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw fs::filesystem_error("cannot read", path, std::make_error_code(std::errc::io_error));
  return data;
}

CrtAndKey get_ruvo_ca_crt_key(const fs::path& root_path, const NetworkCaPaths& paths) {
  const fs::path crt = under(root_path, paths.crt);
  const fs::path key = under(root_path, paths.key);
  if (!fs::exists(key) || !fs::exists(crt)) {
    std::cout << "Can't find network CA, creating a new one in " << crt.parent_path().string() << std::endl;
    ensure_ssl_dirs({crt.parent_path(), key.parent_path()});
    make_ca_cert(crt, key);
  }
  return {read_file_bytes(crt), read_file_bytes(key)};
}

std::string get_mozilla_ca_crt() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  const fs::path folder = ec ? fs::current_path() : program.parent_path();
  return fs::absolute(folder / "mozilla-ca" / "cacert.pem").string();
}

void write_ssl_cert_and_key(const fs::path& cert_path, ruvo::ByteView cert_data, const fs::path& key_path,
                            ruvo::ByteView key_data, bool overwrite) {
  write_one(cert_path, cert_data, util::DEFAULT_PERMISSIONS_CERT_FILE, overwrite);
  write_one(key_path, key_data, util::DEFAULT_PERMISSIONS_KEY_FILE, overwrite);
}

void ensure_ssl_dirs(const std::vector<fs::path>& dirs) {
  for (const fs::path& dir : dirs) {
    if (fs::exists(dir)) continue;
    if (dir.has_parent_path() && !dir.parent_path().empty()) fs::create_directories(dir.parent_path());
    detail::make_folder(dir, 0755);
  }
}

void generate_ca_signed_cert(ruvo::ByteView ca_crt, ruvo::ByteView ca_key, const fs::path& cert_out,
                             const fs::path& key_out) {
  X509Ptr root_cert = parse_certificate(ca_crt);
  PkeyPtr root_key = parse_private_key(ca_key);
  PkeyPtr key = new_rsa_key();

  X509Ptr cert(check(X509_new(), "X509_new"));
  check(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");
  NamePtr subject(check(X509_NAME_new(), "X509_NAME_new"));
  add_name_entry(subject.get(), "CN", "Ruvo");
  add_name_entry(subject.get(), "O", "Ruvo");
  add_name_entry(subject.get(), "OU", kOrganizationalUnit);
  check(X509_set_subject_name(cert.get(), subject.get()), "X509_set_subject_name");
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert.get())), "X509_set_issuer_name");
  check(X509_set_pubkey(cert.get(), key.get()), "X509_set_pubkey");
  set_random_serial(cert.get());
  set_time(X509_getm_notBefore(cert.get()), local_time_as_utc() - kOneDay);
  ASN1_TIME* not_after = X509_getm_notAfter(cert.get());
  check(ASN1_TIME_set_string_X509(not_after, "21000802000000Z"), "ASN1_TIME_set_string_X509");
  const std::string san = "DNS:" + std::string(kNodeCertificateDnsName);
  add_extension(cert.get(), root_cert.get(), NID_subject_alt_name, san.c_str());
  check(X509_sign(cert.get(), root_key.get(), EVP_sha256()), "X509_sign");

  const CrtAndKey pem = encode(cert.get(), key.get());
  write_ssl_cert_and_key(cert_out, pem.first, key_out, pem.second, true);
}

CrtAndKey make_ca_cert_pem() { return make_ca_pem(); }

PairFault check_pair(ruvo::ByteView crt, ruvo::ByteView key, std::optional<ruvo::ByteView> ca_crt) {
  const auto read_certificate = [](ruvo::ByteView pem) {
    BioPtr bio = memory_bio(pem);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, no_password, nullptr));
  };
  const X509Ptr cert = read_certificate(crt);
  BioPtr key_bio = memory_bio(key);
  const PkeyPtr pkey(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr));
  const X509Ptr ca = ca_crt ? read_certificate(*ca_crt) : nullptr;
  // A failed parse leaves its reason queued; this check reports it as a
  // fault of its own, and later OpenSSL calls must not see it.
  ERR_clear_error();
  if (!cert || !pkey || (ca_crt && !ca)) return PairFault::unreadable;
  const bool belongs = X509_check_private_key(cert.get(), pkey.get()) == 1;
  const bool signed_by_ca = !ca || X509_verify(cert.get(), X509_get0_pubkey(ca.get())) == 1;
  ERR_clear_error();
  if (!belongs) return PairFault::key_mismatch;
  return signed_by_ca ? PairFault::none : PairFault::not_signed;
}

void make_ca_cert(const fs::path& cert_path, const fs::path& key_path) {
  const CrtAndKey pem = make_ca_pem();
  write_ssl_cert_and_key(cert_path, pem.first, key_path, pem.second, true);
}

void generate_ssl_for_nodes(const fs::path& ssl_dir, ruvo::ByteView ca_crt, ruvo::ByteView ca_key,
                            std::string_view prefix, const std::vector<std::string>& nodes, bool overwrite,
                            const std::optional<NodeCertsAndKeys>& node_certs_and_keys) {
  for (const std::string& node : nodes) {
    const fs::path node_dir = ssl_dir / node;
    ensure_ssl_dirs({node_dir});
    const std::string stem = std::string(prefix) + "_" + node;
    const fs::path key_path = node_dir / (stem + ".key");
    const fs::path crt_path = node_dir / (stem + ".crt");
    if (node_certs_and_keys) {
      const auto by_node = node_certs_and_keys->find(node);
      if (by_node != node_certs_and_keys->end()) {
        const auto by_prefix = by_node->second.find(std::string(prefix));
        if (by_prefix != by_node->second.end()) {
          const auto crt = by_prefix->second.find("crt");
          const auto key = by_prefix->second.find("key");
          if (crt != by_prefix->second.end() && key != by_prefix->second.end()) {
            write_ssl_cert_and_key(crt_path, crt->second, key_path, key->second, true);
            continue;
          }
        }
      }
    }
    if (fs::exists(key_path) && fs::exists(crt_path) && !overwrite) continue;
    generate_ca_signed_cert(ca_crt, ca_key, crt_path, key_path);
  }
}

void create_all_ssl(const fs::path& root_path, const CreateAllSslOptions& options) {
  const fs::path old_key = root_path / "config" / "trusted.key";
  const fs::path old_crt = root_path / "config" / "trusted.crt";
  if (fs::exists(old_key)) {
    std::cout << "Old key not needed anymore, deleting " << old_key.string() << std::endl;
    fs::remove(old_key);
  }
  if (fs::exists(old_crt)) {
    std::cout << "Old crt not needed anymore, deleting " << old_crt.string() << std::endl;
    fs::remove(old_crt);
  }

  const fs::path ssl_dir = options.ssl_dir.value_or(root_path / "config" / "ssl");
  const fs::path ca_dir = ssl_dir / "ca";
  ensure_ssl_dirs({ssl_dir, ca_dir});

  const fs::path private_ca_key_path = ca_dir / "private_ca.key";
  const fs::path private_ca_crt_path = ca_dir / "private_ca.crt";
  {
    const CrtAndKey network_ca = get_ruvo_ca_crt_key(root_path, options.network_ca);
    write_ssl_cert_and_key(ca_dir / "ruvo_ca.crt", network_ca.first, ca_dir / "ruvo_ca.key", network_ca.second,
                           options.overwrite);
  }

  if (options.private_ca_crt_and_key) {
    write_ssl_cert_and_key(private_ca_crt_path, options.private_ca_crt_and_key->first, private_ca_key_path,
                           options.private_ca_crt_and_key->second, true);
  }

  // Node pairs kept from before a new private CA was made are signed by
  // another CA, which this one cannot vouch for: they are made again.
  bool new_private_ca = false;
  if (!fs::exists(private_ca_key_path) || !fs::exists(private_ca_crt_path)) {
    new_private_ca = true;
    std::cout << "Can't find private CA, creating a new one in " << root_path.string() << " to generate TLS certificates"
              << std::endl;
    make_ca_cert(private_ca_crt_path, private_ca_key_path);
  } else {
    std::cout << "Found private CA in " << root_path.string() << ", using it to generate TLS certificates" << std::endl;
  }

  const ruvo::Bytes private_ca_key = read_file_bytes(private_ca_key_path);
  const ruvo::Bytes private_ca_crt = read_file_bytes(private_ca_crt_path);
  generate_ssl_for_nodes(ssl_dir, private_ca_crt, private_ca_key, "private", options.private_node_names,
                         options.overwrite || new_private_ca, options.node_certs_and_keys);

  const CrtAndKey network_ca = get_ruvo_ca_crt_key(root_path, options.network_ca);
  generate_ssl_for_nodes(ssl_dir, network_ca.first, network_ca.second, "public", options.public_node_names, false,
                         options.node_certs_and_keys);
}

void make_network_ca_in_working_folder() { make_ca_cert("./ruvo_ca.crt", "./ruvo_ca.key"); }

}  // namespace ruvo::ssl
