// Key derivation, authenticated encryption, random bytes and Base64 of the
// keyring file, all over OpenSSL.

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/file_keyring.hpp"

namespace ruvo::util {

// The value is 15 characters plus a zero byte. encrypt_data puts it in front of the plaintext and
// decrypt_data demands it back, so changing a byte makes existing keyring files undecryptable.
const std::array<std::uint8_t, CHECKBYTES_SIZE> CHECKBYTES_VALUE = {
    'r', 'u', 'v', 'o', '-', 'k', 'e', 'y', 'r', 'i', 'n', 'g', '-', 'v', '1', 0x00};

namespace {

// A Poly1305 tag is 16 bytes. encrypt_data appends it to the ciphertext and decrypt_data cuts it
// off again, so both rely on this one length.
constexpr std::size_t kTagBytes = 16;

// With the context owned by a unique_ptr, the throws in encrypt_data and decrypt_data need no free
// call of their own.
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

CipherContext new_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw ruvo::RuntimeError("cannot allocate a cipher context");
  return context;
}

// A failing random source throws instead of returning the zero-filled buffer, which would
// otherwise become a predictable salt or nonce.
ruvo::Bytes random_bytes(std::size_t count) {
  ruvo::Bytes out(count);
  if (RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    throw ruvo::RuntimeError("the secure random source failed");
  }
  return out;
}

// OpenSSL receives the nonce as a bare pointer and reads a fixed length from it, so a shorter view
// would be read past its end. Both cipher functions call this first.
void check_nonce(ruvo::ByteView nonce) {
  if (nonce.size() != NONCE_BYTES) throw ruvo::ValueError("Nonce must be 12 bytes long");
}

// Wipes a plaintext buffer when it goes out of scope.
struct WipeOnExit {
  // This is a reference, so the buffer must be declared before the guard. Locals are destroyed in
  // reverse order, which wipes the memory before the buffer releases it.
  ruvo::Bytes& bytes;
  ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

SymmetricKey::~SymmetricKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::filesystem::path keyring_path_from_root(const std::filesystem::path& keys_root_path) {
  return keys_root_path / "keyring.yaml";
}

ruvo::Bytes generate_salt() { return random_bytes(SALT_BYTES); }
ruvo::Bytes generate_nonce() { return random_bytes(NONCE_BYTES); }

// The same passphrase and salt give the same key, and a new salt gives another one. The length of
// the derived key is taken from the size of the SymmetricKey buffer.
SymmetricKey symmetric_key_from_passphrase(std::string_view passphrase, ruvo::ByteView salt) {
  SymmetricKey key;
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                        static_cast<int>(salt.size()), HASH_ITERS, EVP_sha256(), static_cast<int>(key.bytes().size()),
                        key.bytes().data()) != 1) {
    throw ruvo::RuntimeError("key derivation failed");
  }
  return key;
}

// The result is the encrypted check value and input, followed by the tag: 3 input bytes give 16 +
// 3 + 16 = 35 bytes. The caller must not repeat a nonce under the same key, since that repeats the
// keystream.
ruvo::Bytes encrypt_data(ruvo::ByteView input_data, const SymmetricKey& key, ruvo::ByteView nonce) {
  check_nonce(nonce);
  ruvo::Bytes plaintext(CHECKBYTES_VALUE.begin(), CHECKBYTES_VALUE.end());
  plaintext.insert(plaintext.end(), input_data.begin(), input_data.end());
  WipeOnExit wipe{plaintext};

  CipherContext context = new_context();
  if (EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()) != 1) {
    throw ruvo::RuntimeError("cannot start the encryption");
  }
  ruvo::Bytes out(plaintext.size() + kTagBytes);
  int length = 0;
  if (EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    throw ruvo::RuntimeError("encryption failed");
  }
  int final_length = 0;
  // A stream cipher has no block left to flush, so final_length is not needed. The call still has
  // to come before the tag is read, because it completes the tag.
  if (EVP_EncryptFinal_ex(context.get(), out.data() + length, &final_length) != 1) {
    throw ruvo::RuntimeError("encryption failed");
  }
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes),
                          out.data() + plaintext.size()) != 1) {
    throw ruvo::RuntimeError("encryption failed");
  }
  return out;
}

// Two failures are told apart: a tag that does not verify gives KeyringAuthenticationError, while
// authentic data without the check value in front gives ValueError.
ruvo::Bytes decrypt_data(ruvo::ByteView input_data, const SymmetricKey& key, ruvo::ByteView nonce) {
  check_nonce(nonce);
  // Without this test the unsigned subtraction below would wrap around. Exactly 16 bytes pass with
  // a body of 0 and go on to the tag check.
  if (input_data.size() < kTagBytes) throw KeyringAuthenticationError();
  const std::size_t body = input_data.size() - kTagBytes;

  CipherContext context = new_context();
  if (EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nonce.data()) != 1) {
    throw ruvo::RuntimeError("cannot start the decryption");
  }
  ruvo::Bytes plaintext(body);
  WipeOnExit wipe{plaintext};
  int length = 0;
  if (body > 0 &&
      EVP_DecryptUpdate(context.get(), plaintext.data(), &length, input_data.data(), static_cast<int>(body)) != 1) {
    throw KeyringAuthenticationError();
  }
  // The tag is set before the final step, which verifies it.
  ruvo::Bytes tag(input_data.begin() + static_cast<std::ptrdiff_t>(body), input_data.end());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1) {
    throw ruvo::RuntimeError("cannot set the authentication tag");
  }
  int final_length = 0;
  // Until this call succeeds the plaintext is unverified, so nothing of it is looked at or
  // returned earlier.
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &final_length) != 1) {
    throw KeyringAuthenticationError();
  }
  // A 3-byte plaintext gives compared = 3, and the size test then stops the condition before
  // CRYPTO_memcmp can read 16 bytes from it.
  const std::size_t compared = std::min(plaintext.size(), CHECKBYTES_SIZE);
  if (compared < CHECKBYTES_SIZE || CRYPTO_memcmp(plaintext.data(), CHECKBYTES_VALUE.data(), CHECKBYTES_SIZE) != 0) {
    throw ruvo::ValueError("decryption failure (checkbytes)");
  }
  return ruvo::Bytes(plaintext.begin() + CHECKBYTES_SIZE, plaintext.end());
}

std::string base64_encode(ruvo::ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two digits: 'M' (0x4D) splits into 19 and 16 and becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoding: whitespace and other foreign characters are refused, and '=' is accepted only
// as the third or fourth character of the last group. Empty text gives an empty result.
ruvo::Bytes base64_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw ruvo::ValueError("Invalid base64-encoded string: length is not a multiple of 4");
  ruvo::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int padding = 0;
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        v <<= 6;
        continue;
      }
      // Once a '=' has been seen, a further digit counts as invalid, so "ab=c" is refused.
      const int digit = padding == 0 ? value_of(c) : -1;
      if (digit < 0) throw ruvo::ValueError("Invalid base64-encoded string");
      v = (v << 6) | static_cast<std::uint32_t>(digit);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace ruvo::util
