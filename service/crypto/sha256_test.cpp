// SHA-256, HMAC-SHA256 and HKDF-SHA256 against the published vectors (FIPS
// 180-4 examples, RFC 4231, RFC 5869), the incremental form against the
// one-shot one at every padding boundary, and the accelerated block function
// against the portable one. OpenSSL, linked by the test support, is an
// independent second opinion on lengths the vectors do not cover.

#include "crypto/sha256.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "crypto/sha256_blocks.hpp"
#include "support/sha256_lanes_forms.hpp"

namespace crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The terminating zero of a literal is not part of the view, so "abc" becomes three bytes.
Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// The cast keeps the low eight bits, so a run past 0xff would go on from 0. counting(0xb0, 80)
// ends at 0xff exactly.
Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// High half of the byte first, in lower case: the expected strings below are compared as text and
// are written that way.
std::string to_hex(ByteSpan bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Takes the low byte of each generator output. The standard fixes the sequence of mt19937 for a
// seed, so a failing case comes back with the same bytes on the next run.
Bytes random_bytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes out(count);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

Sha256Digest openssl_sha256(ByteSpan data) {
  Sha256Digest out{};
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, EVP_sha256(), nullptr);
  return out;
}

// Extract and expand in one call: no mode is given, and that is the default mode of OpenSSL's
// HKDF. It serves as the reference for outputs longer than the RFC vectors reach.
Bytes openssl_hkdf(ByteSpan salt, ByteSpan ikm, ByteSpan info, std::size_t length) {
  Bytes out(length);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A writable array, since the parameter constructor takes a plain char pointer. The size 0
  // passed with it tells OpenSSL to measure the string itself.
  char digest[] = "SHA256";
  // The constructors take pointers without const although the inputs are only read here, hence the
  // casts. The list has no count, so the end entry must stay last.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  // EXPECT rather than ASSERT: a fatal assertion returns from the function without a value, which
  // a function returning Bytes cannot do, and it would skip the two frees below.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// --- SHA-256

struct DigestCase {
  // Becomes the last part of the test's name, so it has to be unique in its suite and made of
  // letters, digits and underscores.
  const char* name;
  Bytes message;
  const char* digest;
};

class Sha256Vectors : public testing::TestWithParam<DigestCase> {};

// Hashes the same message in four ways: in one call, byte by byte, in growing pieces and as a list
// of parts. They differ only in how the input is cut, which must not show in the digest.
TEST_P(Sha256Vectors, OneShotIncrementalAndPartsAgreeWithTheVector) {
  const DigestCase& c = GetParam();
  EXPECT_EQ(to_hex(sha256(c.message)), c.digest);

  Sha256 bytewise;
  for (std::uint8_t b : c.message) bytewise.update(&b, 1);
  EXPECT_EQ(bytewise.size(), c.message.size());
  EXPECT_EQ(to_hex(bytewise.finish()), c.digest);

  // Uneven pieces: 1, 2, 3, ... bytes, crossing block edges at odd places.
  Sha256 pieces;
  // The pieces start at 0, 1, 3, 6, 10 and so on; the one at 55 is 11 bytes long and so runs over
  // the block edge at 64. The minimum cuts the last piece to what is left. For the empty message
  // the body does not run, and finish() is called on an object that was never updated.
  for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, ++step) {
    pieces.update(c.message.data() + at, std::min(step, c.message.size() - at));
  }
  EXPECT_EQ(to_hex(pieces.finish()), c.digest);

  // An empty part in the middle must change nothing: "abc" goes in as "a", nothing, "bc".
  const std::size_t half = c.message.size() / 2;
  const ByteSpan all(c.message);
  EXPECT_EQ(to_hex(sha256({all.first(half), ByteSpan(), all.subspan(half)})), c.digest);
}

// The lengths reach different paddings. The two_blocks text has 56 bytes, and with the 0x80 byte
// and the 8 length bytes that makes 65, one more than a block holds. A million bytes are exactly
// 15625 blocks, so the padding gets a block to itself.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    testing::Values(
        DigestCase{"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", text_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two_blocks", text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"long_block_text",
                   text_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
                              "mnopqrsmnopqrstnopqrstu"),
                   "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        DigestCase{"million_a", repeated('a', 1000000),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); });

// Padding differs by the length of the last block: one block up to 55 bytes,
// two from 56 to 63, and again from 64 on.
TEST(Sha256, EveryLengthAcrossThePaddingEdgesMatchesOpenSsl) {
  // 300 bytes take in the edges at 55/56, 119/120, 183/184 and 247/248. ASSERT stops at the first
  // length that differs instead of reporting hundreds.
  const Bytes data = random_bytes(300, 1);
  for (std::size_t size = 0; size <= data.size(); ++size) {
    const ByteSpan message(data.data(), size);
    const Sha256Digest expected = openssl_sha256(message);
    ASSERT_EQ(sha256(message), expected) << size;
    // The splits at 0 and at size make the first or the second update an empty one.
    for (std::size_t split : {std::size_t(0), size / 3, size}) {
      Sha256 hash;
      hash.update(message.first(split)).update(message.subspan(split));
      ASSERT_EQ(hash.finish(), expected) << size << " split at " << split;
    }
  }
}

// A caller that pads its own message gets the digest of the message.
TEST(Sha256, PrePaddedBlocksGiveTheDigestOfTheMessage) {
  const Bytes data = random_bytes(200, 4);
  for (std::size_t size : {0, 1, 55, 56, 64, 65, 119, 120, 183}) {
    // Rounds up to whole blocks after adding 9 bytes, the 0x80 marker and the 64-bit length. 55
    // gives 127 / 64 = 1 block, 56 gives 128 / 64 = 2, 119 gives 2 and 120 gives 3.
    const std::size_t blocks = (size + 9 + 63) / 64;
    Bytes padded(blocks * 64, 0);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(size), padded.begin());
    padded[size] = 0x80;
    const std::uint64_t bits = size * 8;
    // The length in bits goes big-endian into the last eight bytes, lowest byte last. For 183
    // bytes it is 1464 = 0x05b8, so the block ends in 05 b8.
    for (int i = 0; i < 8; ++i) padded[padded.size() - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
    EXPECT_EQ(sha256_padded(padded.data(), blocks), sha256(ByteSpan(data.data(), size))) << size;
  }
}

// The prefix of 100 bytes is one full block and 36 bytes of an open one, so a copy has to carry
// the chaining state, the open bytes and the length so far. "left" stays inside the open block,
// while the other text needs more than the 28 bytes that are free in it.
TEST(Sha256, ACopyCarriesOnFromTheSamePrefixAndResetStartsAfresh) {
  const Bytes prefix = random_bytes(100, 2);
  Sha256 base;
  base.update(prefix);
  Sha256 fork = base;
  const Bytes left = text_bytes("left"), right = text_bytes("right side, longer than the rest of the open block...");
  // Both objects are updated before either is finished, so a buffer shared between them would
  // spoil one of the digests.
  base.update(left);
  fork.update(right);
  EXPECT_EQ(base.finish(), sha256({ByteSpan(prefix), ByteSpan(left)}));
  EXPECT_EQ(fork.finish(), sha256({ByteSpan(prefix), ByteSpan(right)}));
  // The object has already been finished with other data; after reset() it must give the published
  // digest of "abc".
  base.reset();
  EXPECT_EQ(to_hex(base.update(text_bytes("abc")).finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, AcceleratedBlocksMatchPortableBlocks) {
  const detail::Sha256Blocks accelerated = detail::sha256_blocks_accelerated();
  if (accelerated == nullptr) GTEST_SKIP() << "this processor has no SHA extensions";
  std::mt19937 generator(3);
  for (std::size_t blocks : {1, 2, 3, 7, 16}) {
    const Bytes data = random_bytes(64 * blocks, static_cast<std::uint32_t>(blocks));
    std::uint32_t portable_state[8], accelerated_state[8];
    // Random starting words instead of the standard initial state: a block function must work from
    // whatever state an earlier block left. Counts above one check that the state is carried from
    // block to block.
    for (int i = 0; i < 8; ++i) portable_state[i] = accelerated_state[i] = generator();
    detail::sha256_blocks_portable(portable_state, data.data(), blocks);
    accelerated(accelerated_state, data.data(), blocks);
    EXPECT_EQ(std::memcmp(portable_state, accelerated_state, sizeof portable_state), 0) << blocks;
  }
}

// --- many messages at once

using quorvex::test::kSha256LanesForms;
using quorvex::test::Sha256LanesForm;

// Puts one many-message form in place for a test and the chosen one back.
class Sha256LanesForms : public testing::TestWithParam<Sha256LanesForm> {
 protected:
  // The guard is built from the test's parameter, so it waits in an optional until SetUp. It goes
  // away with the fixture, which gtest makes anew for each test. A null form has to be skipped
  // here, because the test bodies call it or rely on it.
  void SetUp() override {
    in_place_.emplace(GetParam());
    if (in_place_->form() == nullptr) GTEST_SKIP() << "this processor has no " << GetParam().name;
  }
  std::optional<quorvex::test::Sha256LanesInPlace> in_place_;
};

// Every lane count up to two full groups and more of each form, with one
// block and with several, against the portable one-message form.
TEST_P(Sha256LanesForms, EveryLaneCountMatchesThePortableBlocks) {
  std::mt19937 generator(5);
  for (std::size_t blocks : {1, 3}) {
    // 35 is two groups of sixteen and three more, so groups of three, eight and sixteen are met
    // both full and with a remainder. Zero lanes must be accepted as well.
    for (std::size_t lanes = 0; lanes <= 35; ++lanes) {
      std::vector<Bytes> data;
      std::vector<const std::uint8_t*> pointers;
      for (std::size_t l = 0; l < lanes; ++l) data.push_back(random_bytes(64 * blocks, generator()));
      for (const Bytes& d : data) pointers.push_back(d.data());
      std::vector<std::array<std::uint32_t, 8>> states(lanes), expected(lanes);
      for (std::size_t l = 0; l < lanes; ++l) {
        // Each lane has its own state and its own data, so results that land in the wrong lane
        // show up as a mismatch.
        for (auto& word : states[l]) word = generator();
        expected[l] = states[l];
        detail::sha256_blocks_portable(expected[l].data(), data[l].data(), blocks);
      }
      // An array of eight words has the layout of a plain row of eight, so the vector's storage
      // can be passed as the rows that the form expects.
      in_place_->form()(reinterpret_cast<std::uint32_t(*)[8]>(states.data()), pointers.data(), lanes, blocks);
      for (std::size_t l = 0; l < lanes; ++l) {
        EXPECT_EQ(states[l], expected[l]) << "lanes " << lanes << " lane " << l << " blocks " << blocks;
      }
    }
  }
}

// Messages here are 32 bytes, as long as a digest, which is what makes the in-place call possible:
// output i covers exactly input i. Inputs must therefore be read before their places are written,
// also across the edges between batches.
TEST_P(Sha256LanesForms, ManyDigestsMatchOneByOneInPlaceOrNot) {
  for (std::size_t count = 0; count <= 2 * SHA256_MANY_BATCH + 3; ++count) {
    const Bytes in = random_bytes(32 * count, static_cast<std::uint32_t>(count));
    Bytes expected(32 * count);
    for (std::size_t i = 0; i < count; ++i) sha256(in.data() + 32 * i, 32, expected.data() + 32 * i);
    Bytes out(32 * count);
    sha256_many(in.data(), count, out.data());
    EXPECT_EQ(out, expected) << count;
    Bytes in_place = in;
    sha256_many(in_place.data(), count, in_place.data());
    EXPECT_EQ(in_place, expected) << count;
  }
}

// Messages of one and of two padded blocks, as many as fill two batches and
// more, against the one-message form.
TEST_P(Sha256LanesForms, ManyPaddedDigestsMatchOneByOne) {
  for (std::size_t blocks : {1, 2}) {
    for (std::size_t count = 0; count <= 2 * SHA256_MANY_BATCH + 3; ++count) {
      // The blocks are random and do not end in real padding. That is enough, since both sides run
      // the blocks as given and only have to agree.
      const Bytes in = random_bytes(64 * blocks * count, static_cast<std::uint32_t>(count + 100 * blocks));
      Bytes expected(32 * count);
      for (std::size_t i = 0; i < count; ++i) {
        const Sha256Digest digest = sha256_padded(in.data() + 64 * blocks * i, blocks);
        std::memcpy(expected.data() + 32 * i, digest.data(), 32);
      }
      Bytes out(32 * count);
      sha256_padded_many(in.data(), count, blocks, out.data());
      EXPECT_EQ(out, expected) << "count " << count << " blocks " << blocks;
    }
  }
}

// Several keys side by side against one at a time: outputs of one block and
// less, the longest output, and an info that takes the inner message past
// one block.
TEST_P(Sha256LanesForms, HkdfOfManyKeysMatchesOneKeyAtATime) {
  const Bytes salt = counting(9, 4);
  // After the key block, a later inner message is the 32-byte previous output, the info and a
  // counter byte. With 4 bytes of info that is 37, or 46 with padding, and fits a block; with 40
  // it is 73 and does not.
  for (const Bytes& info : {Bytes{}, text_bytes("info"), counting(0x40, 40)}) {
    // 17 and 33 keys take a second and a third group of the widest form.
    for (std::size_t count : {1, 2, 3, 9, 17, 33}) {
      // One byte is a cut first block; 50 bytes are one whole output block of 32 and 18 bytes of
      // the next.
      for (std::size_t out_size : {std::size_t{1}, std::size_t{50}, HKDF_SHA256_MAX_BYTES}) {
        const Bytes ikms = random_bytes(count * 32, static_cast<std::uint32_t>(count + out_size));
        Bytes expected(count * out_size);
        for (std::size_t i = 0; i < count; ++i) {
          // Fixes the layout of the many-key call: key i starts at 32 * i and its output at
          // out_size * i, with no gaps.
          hkdf_sha256(salt, ByteSpan(ikms.data() + 32 * i, 32), info,
                      std::span<std::uint8_t>(expected.data() + out_size * i, out_size));
        }
        Bytes out(count * out_size);
        hkdf_sha256_many(salt, ikms, count, info, out);
        EXPECT_EQ(out, expected) << "info " << info.size() << " keys " << count << " bytes " << out_size;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Sha256LanesForms, testing::ValuesIn(kSha256LanesForms),
                         [](const testing::TestParamInfo<Sha256LanesForm>& info) { return std::string(info.param.name); });

TEST(HkdfSha256Many, RefusesPartsThatDoNotSplitAndTooLongOutputs) {
  const Bytes salt = counting(0, 4), ikms = random_bytes(64, 6);
  Bytes out(2 * 32);
  // 64 bytes of key material do not divide among three keys.
  EXPECT_THROW(hkdf_sha256_many(salt, ikms, 3, {}, out), ruvo::ValueError);
  Bytes odd(2 * 32 + 1);
  EXPECT_THROW(hkdf_sha256_many(salt, ikms, 2, {}, odd), ruvo::ValueError);
  // This length splits evenly between two keys, so only the limit on each output can refuse it.
  Bytes too_long(2 * (HKDF_SHA256_MAX_BYTES + 1));
  EXPECT_THROW(hkdf_sha256_many(salt, ikms, 2, {}, too_long), ruvo::ValueError);
  // Key bytes with a count of zero are an error, whereas the last call, with no key bytes either,
  // must return quietly.
  EXPECT_THROW(hkdf_sha256_many(salt, ikms, 0, {}, {}), ruvo::ValueError);
  hkdf_sha256_many(salt, {}, 0, {}, {});  // no keys, nothing to do
}

// --- HMAC-SHA256

struct HmacCase {
  const char* name;
  Bytes key;
  Bytes message;
  const char* tag;  // test case 5 gives only the first 128 bits
};

class HmacVectors : public testing::TestWithParam<HmacCase> {};

TEST_P(HmacVectors, TagMatchesAndTheKeyServesAgainAfterReset) {
  const HmacCase& c = GetParam();
  // Two hex digits a byte. The truncated case lists 32 digits, so only the first 16 bytes of the
  // computed tag are compared; the others list all 32 bytes.
  const std::size_t tag_bytes = std::strlen(c.tag) / 2;
  EXPECT_EQ(to_hex(hmac_sha256(c.key, c.message)).substr(0, 2 * tag_bytes), c.tag);

  // A whole message is finished before the reset, so the second tag is right only if reset() goes
  // back to the keyed start and drops what the first message left.
  HmacSha256 mac(c.key);
  mac.update(text_bytes("another message first"));
  (void)mac.finish();
  mac.reset();
  const ByteSpan message(c.message);
  mac.update(message.first(message.size() / 2)).update(message.subspan(message.size() / 2));
  EXPECT_EQ(to_hex(mac.finish()).substr(0, 2 * tag_bytes), c.tag);
}

// Keys of 4, 20 and 25 bytes are shorter than the 64-byte block and are filled up to it; the keys
// of 131 bytes are longer and are hashed first.
INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacVectors,
    testing::Values(
        HmacCase{"case1", repeated(0x0b, 20), text_bytes("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"case2_short_key", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"case3", repeated(0xaa, 20), repeated(0xdd, 50),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"case4", counting(1, 25), repeated(0xcd, 50),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HmacCase{"case5_truncated", repeated(0x0c, 20), text_bytes("Test With Truncation"),
                 "a3b6167473100ee06e0c796c2955552b"},
        HmacCase{"case6_key_over_a_block", repeated(0xaa, 131),
                 text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"case7_key_and_data_over_a_block", repeated(0xaa, 131),
                 text_bytes("This is a test using a larger than block-size key and a larger than block-size data. "
                            "The key needs to be hashed before being used by the HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const testing::TestParamInfo<HmacCase>& info) { return std::string(info.param.name); });

// --- HKDF-SHA256

struct HkdfCase {
  const char* name;
  Bytes ikm;
  Bytes salt;
  Bytes info;
  const char* prk;
  const char* okm;
};

class HkdfVectors : public testing::TestWithParam<HkdfCase> {};

// Checks the two steps apart and then the combined call, so a failure tells which step went wrong.
// The length asked for comes from the expected text: 84 digits ask for 42 bytes, a full block and
// 10 bytes of a second.
TEST_P(HkdfVectors, ExtractAndExpandMatchTheVector) {
  const HkdfCase& c = GetParam();
  const Sha256Digest prk = hkdf_sha256_extract(c.salt, c.ikm);
  EXPECT_EQ(to_hex(prk), c.prk);
  Bytes okm(std::strlen(c.okm) / 2);
  hkdf_sha256_expand(prk, c.info, okm);
  EXPECT_EQ(to_hex(okm), c.okm);
  Bytes combined(okm.size());
  hkdf_sha256(c.salt, c.ikm, c.info, combined);
  EXPECT_EQ(combined, okm);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfVectors,
    testing::Values(
        HkdfCase{"case1", repeated(0x0b, 22), counting(0x00, 13), counting(0xf0, 10),
                 "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"case2_long_inputs", counting(0x00, 80), counting(0x60, 80), counting(0xb0, 80),
                 "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275"
                 "600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        HkdfCase{"case3_no_salt_no_info", repeated(0x0b, 22), {}, {},
                 "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}),
    [](const testing::TestParamInfo<HkdfCase>& info) { return std::string(info.param.name); });

// The block counter is one byte: the longest output uses all 255 values.
TEST(HkdfSha256, LongestOutputMatchesOpenSslAndOneByteMoreIsRefused) {
  // The RFC vectors stop at 82 bytes, three output blocks, so OpenSSL has to vouch for the high
  // counter values.
  const Bytes salt = counting(0, 4), ikm = random_bytes(32, 4), info = text_bytes("info");
  Bytes out(HKDF_SHA256_MAX_BYTES);
  hkdf_sha256(salt, ikm, info, out);
  EXPECT_EQ(out, openssl_hkdf(salt, ikm, info, out.size()));

  // One more byte would need a 256th block, whose number does not fit the counter byte. Both the
  // combined call and the expand step have to refuse it.
  Bytes too_long(HKDF_SHA256_MAX_BYTES + 1);
  EXPECT_THROW(hkdf_sha256(salt, ikm, info, too_long), ruvo::ValueError);
  const Sha256Digest prk = hkdf_sha256_extract(salt, ikm);
  EXPECT_THROW(hkdf_sha256_expand(prk, info, too_long), ruvo::ValueError);
}

}  // namespace
}  // namespace crypto
