/*
 * Tests the verifier and the functions beneath it against independent answers: stored reference
 * vectors for F1, the target rows and whole proofs, OpenSSL for the hash and the cipher, and the
 * single-pair combine for the batched one. Good proofs must give their exact quality, while
 * damaged ones must give empty bytes. Random inputs come from fixed seeds, so a failure can be
 * repeated.
 */
#include "qvrxpos/verifier.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "qvrxpos/construction.hpp"
#include "qvrxpos/test_vectors.hpp"
#include "support/sha256_lanes_forms.hpp"

namespace qvrxpos {
namespace {

using test::from_hex;
using test::to_array;

// The vectors are parsed once for the whole suite and then only read, so the tests do not depend
// on their order.
class VectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new nlohmann::json(test::load_vectors()); }
  static void TearDownTestSuite() { delete vectors_; }
  static const nlohmann::json& vectors() { return *vectors_; }
  static PlotId plot_id() { return to_array(from_hex(vectors()["plot_id"])); }
  static int k() { return vectors()["k"]; }

 private:
  static nlohmann::json* vectors_;
};
nlohmann::json* VectorsTest::vectors_ = nullptr;

TEST_F(VectorsTest, F1MatchesReferenceSingleAndRange) {
  const F1 f1(plot_id(), k());
  for (const auto& item : vectors()["f1"]) {
    const std::uint64_t x = item["x"];
    const std::uint64_t y = item["y"];
    EXPECT_EQ(f1(x), y) << "x=" << x;
    std::uint64_t ys[3];
    // The range starts one before x where it can, so the expected value is usually not the first
    // result. At x = 0 it starts at 0, and at the last x for k = 18, 262143, it starts at 262142
    // and the count drops to 2 to stay inside the domain.
    const std::uint64_t first = x >= 1 ? x - 1 : x;
    const std::size_t count = std::min<std::uint64_t>(3, (std::uint64_t(1) << k()) - first);
    f1.range(first, count, ys);
    EXPECT_EQ(ys[x - first], y) << "range at x=" << x;
  }
}

TEST_F(VectorsTest, TargetRowsMatchReference) {
  for (const auto& item : vectors()["targets"]) {
    const std::uint64_t r = item["r"];
    const std::uint16_t* row = target_row(r);
    // A row of another length stops the test here, before the loop indexes past its end.
    ASSERT_EQ(item["T"].size(), std::size_t(kTargetsPerResidue));
    for (int m = 0; m < kTargetsPerResidue; ++m) EXPECT_EQ(row[m], item["T"][m]) << r << "/" << m;
  }
}

TEST_F(VectorsTest, ReferenceProofsVerifyWithTheirQuality) {
  const Verifier verifier;
  int proofs = 0;
  for (const auto& item : vectors()["challenges"]) {
    const Challenge challenge = to_array(from_hex(item["challenge"]));
    for (const auto& proof : item["proofs"]) {
      const ruvo::Bytes result = verifier.validate_proof(plot_id(), k(), challenge,
                                                         from_hex(proof["proof"]));
      EXPECT_EQ(result, from_hex(proof["quality"]));
      ++proofs;
    }
  }
  // Without this, vectors that held no proofs would let the test pass having checked nothing.
  EXPECT_GT(proofs, 0);
}

TEST_F(VectorsTest, ReferenceInvalidProofsAreRejected) {
  const Verifier verifier;
  for (const auto& item : vectors()["invalid"]) {
    const Challenge challenge = to_array(from_hex(item["challenge"]));
    EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), challenge, from_hex(item["proof"])).empty())
        << item["why"];
  }
}

// Every way of damaging a good proof is rejected.
TEST_F(VectorsTest, DamagedProofsAreRejected) {
  const Verifier verifier;
  const auto& first = vectors()["challenges"][0];
  const Challenge challenge = to_array(from_hex(first["challenge"]));
  const ruvo::Bytes proof = from_hex(first["proofs"][0]["proof"]);
  // The undamaged proof has to pass first, or the rejections below would prove nothing.
  ASSERT_FALSE(verifier.validate_proof(plot_id(), k(), challenge, proof).empty());

  // A flipped bit anywhere in the leaves.
  for (std::size_t bit = 0; bit < proof.size() * 8; bit += 7) {
    // A step of 7 shares no factor with 8, so the flips reach every bit position within a byte
    // while trying only a seventh of the bits. Bit 0 is the top bit of byte 0; bit 14 is mask 0x02
    // in byte 1.
    ruvo::Bytes damaged = proof;
    damaged[bit / 8] ^= std::uint8_t(0x80 >> (bit % 8));
    EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), challenge, damaged).empty()) << bit;
  }
  // Swapped halves of a pair at every level.
  for (int level = 0; level < 6; ++level) {
    const int span = 1 << level;  // leaves per half
    std::vector<std::uint64_t> x(kProofLeaves);
    for (int i = 0; i < kProofLeaves; ++i) x[i] = test::leaf(proof, k(), i);
    // Only the first pair of each level is swapped: level 2 exchanges leaves 0-3 with leaves 4-7.
    // The pairs inside each half stay intact, so the rounds below still match and the swap first
    // shows in the round that joins the two halves.
    std::swap_ranges(x.begin(), x.begin() + span, x.begin() + span);
    EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), challenge, test::pack_leaves(x, k())).empty())
        << "level " << level;
  }
  // Wrong challenge, wrong plot id, wrong k, wrong lengths.
  Challenge other = challenge;
  other[0] ^= 0x01;
  EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), other, proof).empty());
  PlotId other_id = plot_id();
  other_id[5] ^= 0x10;
  EXPECT_TRUE(verifier.validate_proof(other_id, k(), challenge, proof).empty());
  // With k = 18 this fails on length alone: k = 19 needs 152 bytes and the proof has 144.
  EXPECT_TRUE(verifier.validate_proof(plot_id(), k() + 1, challenge, proof).empty());
  for (int bad_k : {0, 17, 51, -3, 1000}) {
    EXPECT_TRUE(verifier.validate_proof(plot_id(), bad_k, challenge, proof).empty());
  }
  ruvo::Bytes longer = proof;
  // The leaves would still read the same with a zero byte added, so only the length check can
  // refuse this one.
  longer.push_back(0);
  EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), challenge, longer).empty());
  EXPECT_TRUE(verifier.validate_proof(plot_id(), k(), challenge, {}).empty());
  // The low bits of the challenge only choose the quality's pair.
  Challenge tail = challenge;
  tail[31] ^= 0x01;
  const ruvo::Bytes q = verifier.validate_proof(plot_id(), k(), tail, proof);
  EXPECT_EQ(q.size(), 32u);
  EXPECT_NE(q, verifier.validate_proof(plot_id(), k(), challenge, proof));
}

TEST(Sha256, MatchesKnownDigestsAcrossBlockBoundaries) {
  // FIPS 180-4 examples.
  const std::string abc = "abc";
  EXPECT_EQ(test::to_hex(sha256(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(test::to_hex(sha256(reinterpret_cast<const std::uint8_t*>(two.data()), two.size())),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // An empty message may come with a null pointer.
  EXPECT_EQ(test::to_hex(sha256(nullptr, 0)),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Lengths around the padding limits agree with OpenSSL.
  std::mt19937 random(7);
  // The sizes cross 55 to 56 and 119 to 120, where the padding spills into one more block, as well
  // as the full blocks at 64, 128 and 192.
  for (std::size_t size = 0; size < 200; ++size) {
    ruvo::Bytes data(size);
    for (auto& b : data) b = std::uint8_t(random());
    EXPECT_EQ(sha256(data.data(), data.size()), test::openssl_sha256(data)) << size;
  }
}

TEST(ChaCha20, ZeroNonceBlocksAgreeWithOpenSsl) {
  PlotId key;
  // Every key byte is different, so a mistake in byte or word order changes the result.
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  const ChaCha20 cipher(key);
  // The last value is the largest block number the OpenSSL helper can take, as its counter has 32
  // bits.
  for (std::uint64_t block : {0ull, 1ull, 12345ull, 0xffffffffull}) {
    std::uint8_t ours[64];
    cipher.block(block, ours);
    EXPECT_EQ(ruvo::Bytes(ours, ours + 64), test::openssl_chacha20(key, block)) << block;
  }
}

// Pairs hashed many at a time give what combine gives one by one, for every
// table and for k whose messages take one block, just fill one (k = 47) or
// just need two (k = 48); more pairs than one batch holds; the metadata
// words carry stray bits past their length, which combine ignores. Each
// many-message form of the processor is put in place in turn (the portable
// one-by-one form as well), and the chosen one back after.
using quorvex::test::Sha256LanesForm;

class CombineManyTest : public ::testing::TestWithParam<std::tuple<int, Sha256LanesForm>> {
 protected:
  void SetUp() override {
    // The form is known only from the test parameter, hence the optional that is filled here. It
    // lives as long as the fixture, which keeps the form in place for the whole test body.
    in_place_.emplace(std::get<1>(GetParam()));
    if (in_place_->form() == nullptr) GTEST_SKIP() << "this processor has no " << std::get<1>(GetParam()).name;
  }
  std::optional<quorvex::test::Sha256LanesInPlace> in_place_;
};

TEST_P(CombineManyTest, MatchesCombineOneByOne) {
  const int k = std::get<0>(GetParam());
  std::mt19937_64 random{std::uint64_t(k)};
  constexpr std::size_t kPairs = 150;
  for (int t = 1; t <= 6; ++t) {
    std::vector<std::array<std::uint64_t, kMetaWords>> left(kPairs), right(kPairs), metas(kPairs);
    std::vector<CombineInput> pairs(kPairs);
    for (std::size_t i = 0; i < kPairs; ++i) {
      for (auto& w : left[i]) w = random();
      for (auto& w : right[i]) w = random();
      // The shift leaves a random value of k + kExtraBits bits, the width of a table value. The
      // pointers stay valid because left and right are not resized after this.
      pairs[i] = {random() >> (64 - k - kExtraBits), left[i].data(), right[i].data()};
    }
    std::vector<std::uint64_t> ys(kPairs);
    combine_many(k, t, pairs.data(), kPairs, ys.data(),
                 reinterpret_cast<std::uint64_t(*)[kMetaWords]>(metas.data()));
    for (std::size_t i = 0; i < kPairs; ++i) {
      // Starts as zeros, as metas does, so words that neither function writes still compare equal.
      std::array<std::uint64_t, kMetaWords> meta{};
      const std::uint64_t y = combine(k, t, pairs[i].y_left, left[i].data(), right[i].data(), meta.data());
      ASSERT_EQ(ys[i], y) << "table " << t << " pair " << i;
      ASSERT_EQ(metas[i], meta) << "table " << t << " pair " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CombineManyTest,
                         ::testing::Combine(::testing::Values(18, 22, 32, 47, 48, 50),
                                            ::testing::ValuesIn(quorvex::test::kSha256LanesForms)),
                         [](const auto& info) {
                           // Test names must be unique and hold only letters, digits and
                           // underscores, so k and the form's name are joined by an underscore,
                           // starting "k47_" for k = 47.
                           return "k" + std::to_string(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace qvrxpos
