#include "ruvo/ssl/create_ssl.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error_kinds.hpp"
#include "support/test_paths.hpp"

namespace ruvo::ssl {
namespace {

namespace fs = std::filesystem;
using quorvex::test::TempDir;
using ::testing::HasSubstr;

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

ruvo::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ruvo::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

X509Ptr load_cert(const ruvo::Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return X509Ptr(x);
}

EVP_PKEY* load_key(const ruvo::Bytes& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return k;
}

// The name's entries as "SN=value" in order.
std::vector<std::string> name_entries(const X509_NAME* name) {
  std::vector<std::string> out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const char* sn = OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(sn) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)));
  }
  return out;
}

std::time_t to_time(const ASN1_TIME* t) {
  std::tm tm{};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
  return timegm(&tm);
}

int mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 0777);
}

bool verifies(X509* cert, X509* ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

void expect_rsa_2048_sha256(X509* cert) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pub, "e", &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);
}

TEST(CreateSsl, CaProfile) {
  TempDir dir;
  make_ca_cert(dir / "ca.crt", dir / "ca.key");
  const ruvo::Bytes crt_pem = read_file(dir / "ca.crt");
  const ruvo::Bytes key_pem = read_file(dir / "ca.key");
  EXPECT_THAT(std::string(key_pem.begin(), key_pem.end()), HasSubstr("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(mode_of(dir / "ca.crt") & ~0022, 0644 & ~0022);
  EXPECT_EQ(mode_of(dir / "ca.key"), 0600);

  X509Ptr cert = load_cert(crt_pem);
  ASSERT_TRUE(cert);
  expect_rsa_2048_sha256(cert.get());
  const std::vector<std::string> expected = {"O=Ruvo", "CN=Ruvo CA", "OU=Dederod Udizodu Zodivivo"};
  EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())), expected);
  EXPECT_EQ(name_entries(X509_get_issuer_name(cert.get())), expected);
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_basic_constraints);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);

  const std::time_t not_before = to_time(X509_get0_notBefore(cert.get()));
  const std::time_t not_after = to_time(X509_get0_notAfter(cert.get()));
  EXPECT_NEAR(static_cast<double>(not_before), static_cast<double>(std::time(nullptr)), 5);
  EXPECT_NEAR(static_cast<double>(not_after - not_before), 3650.0 * 86400, 2);
  EXPECT_TRUE(verifies(cert.get(), cert.get()));

  // The key belongs to the certificate.
  EVP_PKEY* key = load_key(key_pem);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_check_private_key(cert.get(), key), 1);
  EVP_PKEY_free(key);
}

TEST(CreateSsl, NodeProfile) {
  TempDir dir;
  const CrtAndKey ca = make_ca_cert_pem();
  // A machine two hours ahead of UTC: not-before is its local time, read as
  // UTC, minus one day.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "XST-2", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  generate_ca_signed_cert(ca.first, ca.second, dir / "node.crt", dir / "node.key");
  if (old_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  X509Ptr cert = load_cert(read_file(dir / "node.crt"));
  X509Ptr ca_cert = load_cert(ca.first);
  ASSERT_TRUE(cert && ca_cert);
  expect_rsa_2048_sha256(cert.get());
  EXPECT_EQ(name_entries(X509_get_subject_name(cert.get())),
            (std::vector<std::string>{"CN=Ruvo", "O=Ruvo", "OU=Dederod Udizodu Zodivivo"}));
  EXPECT_EQ(name_entries(X509_get_issuer_name(cert.get())), name_entries(X509_get_subject_name(ca_cert.get())));
  EXPECT_TRUE(verifies(cert.get(), ca_cert.get()));
  EXPECT_EQ(mode_of(dir / "node.key"), 0600);

  const std::time_t not_before = to_time(X509_get0_notBefore(cert.get()));
  EXPECT_NEAR(static_cast<double>(not_before), static_cast<double>(before + 2 * 3600 - 86400), 5);
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(to_time(not_after), 4120848000);  // 2100-08-02T00:00:00Z

  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))),
            std::string(kNodeCertificateDnsName));
  GENERAL_NAMES_free(names);

  // Two certificates never share a serial.
  generate_ca_signed_cert(ca.first, ca.second, dir / "other.crt", dir / "other.key");
  X509Ptr other = load_cert(read_file(dir / "other.crt"));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(other.get())), 0);
}

TEST(CreateSsl, BadCaInputFails) {
  TempDir dir;
  const ruvo::Bytes junk = {'n', 'o'};
  const CrtAndKey ca = make_ca_cert_pem();
  EXPECT_THROW(generate_ca_signed_cert(junk, ca.second, dir / "a.crt", dir / "a.key"), ruvo::RuntimeError);
  EXPECT_THROW(generate_ca_signed_cert(ca.first, junk, dir / "a.crt", dir / "a.key"), ruvo::RuntimeError);
  EXPECT_FALSE(fs::exists(dir / "a.crt"));
}

TEST(CreateSsl, WriteKeepsOrReplaces) {
  TempDir dir;
  const ruvo::Bytes old_data = {'o', 'l', 'd'};
  const ruvo::Bytes new_data = {'n', 'e', 'w'};
  {
    std::ofstream(dir / "x.crt") << "old";
  }
  write_ssl_cert_and_key(dir / "x.crt", new_data, dir / "x.key", new_data, false);
  EXPECT_EQ(read_file(dir / "x.crt"), old_data);
  EXPECT_EQ(read_file(dir / "x.key"), new_data);
  EXPECT_EQ(mode_of(dir / "x.key"), 0600);

  // Replacing goes through a new file: an old key with wide permissions is
  // not reused.
  fs::permissions(dir / "x.key", fs::perms(0644));
  write_ssl_cert_and_key(dir / "x.crt", new_data, dir / "x.key", old_data, true);
  EXPECT_EQ(read_file(dir / "x.crt"), new_data);
  EXPECT_EQ(read_file(dir / "x.key"), old_data);
  EXPECT_EQ(mode_of(dir / "x.key"), 0600);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // no temporary file left behind
}

TEST(CreateSsl, EnsureDirsMakesParents) {
  TempDir dir;
  ensure_ssl_dirs({dir / "config/ssl", dir / "config/ssl/ca"});
  EXPECT_TRUE(fs::is_directory(dir / "config/ssl/ca"));
  EXPECT_EQ(mode_of(dir / "config/ssl/ca") & ~0022, 0755 & ~0022);
  ensure_ssl_dirs({dir / "config/ssl"});  // existing: nothing to do
}

TEST(CreateSsl, NetworkCaIsMadeOnceThenRead) {
  TempDir root;
  testing::internal::CaptureStdout();
  const CrtAndKey first = get_ruvo_ca_crt_key(root.path());
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Can't find network CA, creating a new one in "));
  EXPECT_EQ(mode_of(root / "config/ssl/network_ca/ruvo_ca.key"), 0600);
  testing::internal::CaptureStdout();
  const CrtAndKey again = get_ruvo_ca_crt_key(root.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(first, again);
}

class CreateAllSsl : public ::testing::Test {
 protected:
  // Small node lists keep key generation short.
  CreateAllSslOptions small() const {
    CreateAllSslOptions options;
    options.private_node_names = {"harvester", "farmer"};
    options.public_node_names = {"farmer"};
    return options;
  }
  std::string run(const CreateAllSslOptions& options) {
    testing::internal::CaptureStdout();
    create_all_ssl(root.path(), options);
    return testing::internal::GetCapturedStdout();
  }
  fs::path ssl(const std::string& rel) const { return root / ("config/ssl/" + rel); }
  TempDir root;
};

TEST_F(CreateAllSsl, FreshRootThenSecondRun) {
  fs::create_directories(root / "config");
  std::ofstream(root / "config/trusted.key") << "k";
  std::ofstream(root / "config/trusted.crt") << "c";
  const std::string first = run(small());
  const std::string key_line = "Old key not needed anymore, deleting " + (root / "config/trusted.key").string();
  const std::string crt_line = "Old crt not needed anymore, deleting " + (root / "config/trusted.crt").string();
  EXPECT_LT(first.find(key_line), first.find(crt_line));
  EXPECT_THAT(first, HasSubstr("Can't find private CA, creating a new one in " + root.path().string() +
                               " to generate TLS certificates"));
  EXPECT_FALSE(fs::exists(root / "config/trusted.key"));
  for (const char* f : {"ca/private_ca.crt", "ca/private_ca.key", "ca/ruvo_ca.crt", "ca/ruvo_ca.key",
                        "harvester/private_harvester.crt", "harvester/private_harvester.key",
                        "farmer/private_farmer.key", "farmer/public_farmer.crt", "farmer/public_farmer.key"})
    EXPECT_TRUE(fs::exists(ssl(f))) << f;
  EXPECT_FALSE(fs::exists(ssl("harvester/public_harvester.crt")));

  // Private pairs chain to the private CA, public ones to the network CA.
  X509Ptr private_ca = load_cert(read_file(ssl("ca/private_ca.crt")));
  X509Ptr network_ca = load_cert(read_file(ssl("ca/ruvo_ca.crt")));
  X509Ptr harvester = load_cert(read_file(ssl("harvester/private_harvester.crt")));
  X509Ptr farmer_public = load_cert(read_file(ssl("farmer/public_farmer.crt")));
  EXPECT_TRUE(verifies(harvester.get(), private_ca.get()));
  EXPECT_FALSE(verifies(harvester.get(), network_ca.get()));
  EXPECT_TRUE(verifies(farmer_public.get(), network_ca.get()));

  const ruvo::Bytes ca_bytes = read_file(ssl("ca/private_ca.crt"));
  const ruvo::Bytes private_pair = read_file(ssl("harvester/private_harvester.crt"));
  const ruvo::Bytes public_pair = read_file(ssl("farmer/public_farmer.crt"));
  const std::string second = run(small());
  EXPECT_THAT(second, HasSubstr("Found private CA in " + root.path().string() + ", using it to generate TLS certificates"));
  EXPECT_EQ(read_file(ssl("ca/private_ca.crt")), ca_bytes);
  EXPECT_NE(read_file(ssl("harvester/private_harvester.crt")), private_pair);
  EXPECT_EQ(read_file(ssl("farmer/public_farmer.crt")), public_pair);
}

TEST_F(CreateAllSsl, OnlyCertificateOfPrivateCaIsReplaced) {
  CreateAllSslOptions options = small();
  options.private_node_names = {};
  options.public_node_names = {};
  run(options);
  fs::remove(ssl("ca/private_ca.key"));
  const ruvo::Bytes old_crt = read_file(ssl("ca/private_ca.crt"));
  EXPECT_THAT(run(options), HasSubstr("Can't find private CA, creating a new one in "));
  EXPECT_NE(read_file(ssl("ca/private_ca.crt")), old_crt);
  EXPECT_TRUE(fs::exists(ssl("ca/private_ca.key")));
  // Empty node lists make no node folder.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(root / "config/ssl")) entries.push_back(e.path().filename().string());
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre("ca", "network_ca"));
}

TEST_F(CreateAllSsl, SuppliedMaterialAndNoOverwrite) {
  const CrtAndKey supplied_ca = make_ca_cert_pem();
  CreateAllSslOptions options = small();
  options.private_ca_crt_and_key = supplied_ca;
  EXPECT_THAT(run(options), HasSubstr("Found private CA in "));
  EXPECT_EQ(read_file(ssl("ca/private_ca.crt")), supplied_ca.first);

  // With overwrite false the existing node pairs stay, even under a new CA.
  const ruvo::Bytes harvester = read_file(ssl("harvester/private_harvester.crt"));
  options.private_ca_crt_and_key = make_ca_cert_pem();
  options.overwrite = false;
  // A pair given in full is written even where overwrite is off; a half
  // pair is ignored.
  const ruvo::Bytes given_crt = {'c'};
  const ruvo::Bytes given_key = {'k'};
  options.node_certs_and_keys = NodeCertsAndKeys{
      {"farmer", {{"public", {{"crt", given_crt}, {"key", given_key}}}, {"private", {{"crt", given_crt}}}}}};
  const ruvo::Bytes farmer_private = read_file(ssl("farmer/private_farmer.crt"));
  run(options);
  EXPECT_EQ(read_file(ssl("harvester/private_harvester.crt")), harvester);
  EXPECT_EQ(read_file(ssl("farmer/public_farmer.crt")), given_crt);
  EXPECT_EQ(read_file(ssl("farmer/public_farmer.key")), given_key);
  EXPECT_EQ(read_file(ssl("farmer/private_farmer.crt")), farmer_private);
}

}  // namespace
}  // namespace ruvo::ssl
