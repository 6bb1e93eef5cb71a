#include "qvrx_rs/bls/sha256.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "base/error_kinds.hpp"

namespace qvrx_rs::bls {

namespace {

// Fetched once: an explicit fetch spares OpenSSL a lookup per digest.
const EVP_MD* sha256_md() {
  static EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) throw ruvo::RuntimeError("OpenSSL has no SHA256");
    return fetched;
  }();
  return md;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* fetched = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (fetched == nullptr) throw ruvo::RuntimeError("OpenSSL has no HKDF");
    return fetched;
  }();
  return kdf;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// One digest context per thread, reused.
EVP_MD_CTX* thread_md_ctx() {
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) throw ruvo::RuntimeError("OpenSSL could not allocate a digest context");
  return ctx.get();
}

}  // namespace

Digest sha256(std::initializer_list<ruvo::ByteView> parts) {
  EVP_MD_CTX* ctx = thread_md_ctx();
  if (EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) throw ruvo::RuntimeError("SHA256 init failed");
  for (const auto& part : parts) {
    if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) {
      throw ruvo::RuntimeError("SHA256 update failed");
    }
  }
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size()) {
    throw ruvo::RuntimeError("SHA256 final failed");
  }
  return out;
}

void hkdf_sha256(ruvo::ByteView salt, ruvo::ByteView ikm, ruvo::ByteView info, std::span<std::uint8_t> out) {
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_kdf()));
  if (!ctx) throw ruvo::RuntimeError("OpenSSL could not allocate an HKDF context");
  // OpenSSL reads but does not keep these buffers; the casts only drop const
  // for its parameter structure. An empty salt or info is still passed (HKDF
  // treats an empty salt as zeros, as RFC 5869 does).
  static std::uint8_t empty = 0;
  auto octets = [](const char* key, ruvo::ByteView bytes) {
    void* data = bytes.empty() ? static_cast<void*>(&empty) : const_cast<std::uint8_t*>(bytes.data());
    return OSSL_PARAM_construct_octet_string(key, data, bytes.size());
  };
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) throw ruvo::RuntimeError("HKDF failed");
}

void secure_wipe(void* data, std::size_t size) { OPENSSL_cleanse(data, size); }

}  // namespace qvrx_rs::bls
