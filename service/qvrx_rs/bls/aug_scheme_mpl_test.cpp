// Key generation, child keys and augmented-scheme signatures against the
// EIP-2333 vectors and computed signatures of the ciphersuite.

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/hex_text.hpp"
#include "qvrx_rs/bls/key_derivation.hpp"
#include "support/test_paths.hpp"

namespace qvrx_rs {
namespace {

std::vector<std::uint8_t> unhex(const nlohmann::json& text) { return bls::from_hex(text.get<std::string>(), "test"); }

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& bytes) {
  return bls::to_hex(bytes);
}

// Takes a file name relative to the bls test data directory; malformed JSON throws from parse and
// so fails the calling test.
nlohmann::json load(const std::string& name) {
  return nlohmann::json::parse(quorvex::test::read_data_file("bls/" + name));
}

TEST(AugSchemeMplTest, Eip2333MasterAndChildKeys) {
  nlohmann::json vectors = load("eip2333.json");
  for (const auto& v : vectors["test_cases"]) {
    std::string name = v["name"];
    PrivateKey master = AugSchemeMPL::key_gen(unhex(v["seed"]));
    EXPECT_EQ(hex(master.to_bytes()), v["master_SK_hex"]) << name;
    std::uint32_t index = v["child_index"];
    PrivateKey child = AugSchemeMPL::derive_child_sk(master, index);
    EXPECT_EQ(hex(child.to_bytes()), v["child_SK_hex"]) << name;
    // Not every vector needs the intermediate values. The check must come first because v is
    // const, and operator[] with an absent key on a const json is undefined behaviour.
    if (v.contains("intermediate")) {
      const auto& inter = v["intermediate"];
      // Checks the step before the child scalar is formed, so a mismatch here places an error in
      // the Lamport stage and not in the final key generation.
      EXPECT_EQ(hex(bls::parent_sk_to_lamport_pk(master.scalar(), index)), inter["compressed_lamport_PK"]);
      // The first Lamport secret chunk: HKDF(salt = index, IKM = sk), 32 bytes.
      std::uint8_t salt[4] = {static_cast<std::uint8_t>(index >> 24), static_cast<std::uint8_t>(index >> 16),
                              static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
      // 255 chunks of 32 bytes, 8160 in all, is the most that HKDF-SHA256 can expand to. Only
      // chunk 0 is compared below.
      std::vector<std::uint8_t> lamport(255 * 32);
      auto sk_bytes = master.to_bytes();
      bls::hkdf_sha256(salt, sk_bytes, {}, lamport);
      EXPECT_EQ(bls::to_hex(ruvo::ByteView(lamport.data(), 32)), inter["lamport_0_first"]);
    }
  }
}

TEST(AugSchemeMplTest, KeyGenNeedsThirtyTwoBytes) {
  // One byte under the minimum; the push_back below reaches exactly 32, so both sides of the limit
  // are tested.
  std::vector<std::uint8_t> seed(31, 7);
  EXPECT_THROW(AugSchemeMPL::key_gen(seed), ruvo::ValueError);
  seed.push_back(7);
  PrivateKey a = AugSchemeMPL::key_gen(seed);
  EXPECT_EQ(AugSchemeMPL::key_gen(seed), a);
  // The filler is the same byte, so the two seeds differ only in length; the keys must differ,
  // which shows that length matters beyond the minimum.
  seed.resize(64, 7);  // mnemonic seeds are 64 bytes
  EXPECT_FALSE(AugSchemeMPL::key_gen(seed) == a);
}

TEST(AugSchemeMplTest, SignaturesMatchVectors) {
  nlohmann::json vectors = load("bls_sig_aug.json");
  for (const auto& c : vectors["cases"]) {
    std::string note = c["seed_note"];
    PrivateKey sk = AugSchemeMPL::key_gen(unhex(c["seed"]));
    EXPECT_EQ(hex(sk.to_bytes()), c["sk"]) << note;
    G1Element pk = sk.get_g1();
    EXPECT_EQ(pk.hex(), c["pk"]) << note;
    std::vector<std::uint8_t> msg = unhex(c["msg"]);
    EXPECT_EQ(AugSchemeMPL::sign(sk, msg).hex(), c["signature"]) << note;
    // The same with the key given explicitly, read back from its bytes.
    G1Element parsed = G1Element::from_bytes(unhex(c["pk"]));
    // Must equal the two-argument result, since that overload prepends the same key; it also shows
    // that parsing the key from bytes loses nothing.
    EXPECT_EQ(AugSchemeMPL::sign(sk, msg, parsed).hex(), c["signature"]) << note;
  }
}

TEST(AugSchemeMplTest, SharesOverOnePrependedKeyAddUp) {
  std::vector<std::uint8_t> seed1(32, 1), seed2(32, 2), msg(32, 0xab);
  PrivateKey sk1 = AugSchemeMPL::key_gen(seed1);
  PrivateKey sk2 = AugSchemeMPL::key_gen(seed2);
  // The sum of the public keys is the public key of sk1 + sk2, so both shares below hash the same
  // plot_pk || msg to one point H.
  G1Element plot_pk = sk1.get_g1() + sk2.get_g1();
  G2Element sum = AugSchemeMPL::sign(sk1, msg, plot_pk) + AugSchemeMPL::sign(sk2, msg, plot_pk);
  PrivateKey combined(bls::scalar_add(sk1.scalar(), sk2.scalar()));
  EXPECT_EQ(combined.get_g1(), plot_pk);
  // sk1 * H + sk2 * H = (sk1 + sk2) * H. The two-argument sign prepends combined's own key, which
  // the check above showed to be plot_pk.
  EXPECT_EQ(AugSchemeMPL::sign(combined, msg), sum);
  // Here each signer prepends its own key, so the shares are multiples of two different hash
  // points and do not add up to the combined signature.
  EXPECT_FALSE(AugSchemeMPL::sign(sk1, msg) + AugSchemeMPL::sign(sk2, msg) == sum);
}

TEST(AugSchemeMplTest, UnhardenedChildKeysMatchTheirPublicKeys) {
  std::vector<std::uint8_t> seed(32, 9);
  PrivateKey master = AugSchemeMPL::key_gen(seed);
  G1Element master_pk = master.get_g1();
  // Includes both ends of the 32-bit range and 0x7fffffff, the largest index with the top bit
  // clear, so that all four index bytes are exercised.
  for (std::uint32_t index : {0u, 1u, 12381u, 0x7fffffffu, 0xffffffffu}) {
    PrivateKey child = AugSchemeMPL::derive_child_sk_unhardened(master, index);
    EXPECT_EQ(child.get_g1(), AugSchemeMPL::derive_child_pk_unhardened(master_pk, index)) << index;
    EXPECT_FALSE(child == master);
    // The hardened child takes its input from the secret scalar and not the public key, so the
    // same index must lead to a different key.
    EXPECT_FALSE(child == AugSchemeMPL::derive_child_sk(master, index)) << index;
  }
  EXPECT_FALSE(AugSchemeMPL::derive_child_sk_unhardened(master, 1) ==
               AugSchemeMPL::derive_child_sk_unhardened(master, 2));
  // Two levels down along the public side only.
  PrivateKey grandchild =
      AugSchemeMPL::derive_child_sk_unhardened(AugSchemeMPL::derive_child_sk_unhardened(master, 3), 4);
  // Each level's tweak depends on the public key of the level above, so both sides must apply
  // index 3 first and then 4.
  EXPECT_EQ(grandchild.get_g1(),
            AugSchemeMPL::derive_child_pk_unhardened(AugSchemeMPL::derive_child_pk_unhardened(master_pk, 3), 4));
}

}  // namespace
}  // namespace qvrx_rs
