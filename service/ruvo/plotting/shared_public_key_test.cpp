/*
 * Checks when the pool shares a key, when it forgets one, and what a failed decode leaves behind.
 * The tests tell the cases apart by two signs: how often the fixture's decoder ran, and whether
 * two handles hold the same copy rather than merely equal points.
 */
#include "ruvo/plotting/shared_public_key.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/bls.hpp"

namespace ruvo::plotting {
namespace {

qvrx_rs::G1Element key(std::uint8_t seed) {
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::Bytes(32, seed)).get_g1();
}

// A key with its binary form, and a decoder that counts its calls.
struct PoolFixture : ::testing::Test {
  qvrx_rs::G1Element a = key(1), b = key(2);
  std::array<std::uint8_t, 48> a_bytes = a.to_bytes(), b_bytes = b.to_bytes();
  // Atomic because the thread test runs the decoder from several threads at once.
  std::atomic<int> decodes{0};
  SharedKeyPool::Decode decode = [this](ruvo::ByteView bytes) {
    ++decodes;
    return qvrx_rs::G1Element::from_bytes(bytes);
  };
  SharedKeyPool pool;
};

TEST_F(PoolFixture, EqualKeysShareOneCopyWhileHeld) {
  const SharedG1Element first = pool.get(a_bytes, decode);
  const SharedG1Element again = pool.get(a_bytes, decode);
  const SharedG1Element decoded = pool.get(a_bytes, a);
  const SharedG1Element other = pool.get(b_bytes, decode);
  // One decode for each distinct key: the second request for a finds the held copy, and the third
  // brings its key already decoded.
  EXPECT_EQ(decodes, 2);
  EXPECT_TRUE(first.shares_with(again));
  EXPECT_TRUE(first.shares_with(decoded));
  EXPECT_FALSE(first.shares_with(other));
  EXPECT_EQ(first, a);
  EXPECT_EQ(other, b);
  EXPECT_EQ(pool.live_keys(), 2u);
}

TEST_F(PoolFixture, KeyWithoutHoldersIsFreedAndMadeAnew) {
  { const SharedG1Element held = pool.get(a_bytes, decode); }
  // The handle died with the inner block, so the slot is still in the map but no longer counts as
  // live.
  EXPECT_EQ(pool.live_keys(), 0u);
  const SharedG1Element made = pool.get(a_bytes, decode);
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(made, a);
}

TEST_F(PoolFixture, FailedDecodeKeepsNothing) {
  std::array<std::uint8_t, 48> bad{};
  bad[0] = 0x1f;  // no compressed flag
  EXPECT_THROW(pool.get(bad, decode), ruvo::ValueError);
  EXPECT_THROW(pool.get(bad, decode), ruvo::ValueError);
  // The decoder ran both times, so a failure is not remembered as an answer for those bytes.
  EXPECT_EQ(decodes, 2);
  EXPECT_EQ(pool.live_keys(), 0u);
  // 47 bytes fail the length check, before any decoding.
  EXPECT_THROW(pool.get(ruvo::ByteView(a_bytes).first(47), decode), ruvo::ValueError);
}

TEST_F(PoolFixture, ManyShortLivedKeysLeaveBoundedSlots) {
  const SharedG1Element kept = pool.get(a_bytes, decode);
  // Distinct keys that lose their holders at once (the bytes are taken as
  // the key's identity; the value handed in is only kept).
  for (int i = 0; i < 1000; ++i) {
    std::array<std::uint8_t, 48> bytes = b_bytes;
    // Two bytes carry i, so all 1000 keys differ: 999 is stored as 231 and 3, since 3 * 256 + 231
    // = 999. With the kept key in the map, the slot count first reaches 64 at i = 62, and that
    // sweep leaves the kept key and the current one.
    bytes[40] = static_cast<std::uint8_t>(i);
    bytes[41] = static_cast<std::uint8_t>(i >> 8);
    const SharedG1Element brief = pool.get(bytes, b);
  }
  EXPECT_EQ(pool.live_keys(), 1u);
  // The sweeps must not have dropped a slot whose key is still held.
  EXPECT_TRUE(pool.get(a_bytes, decode).shares_with(kept));
}

TEST_F(PoolFixture, ThreadsAskingForOneKeyGetOneCopy) {
  // Sized up front, so each thread assigns to an element of its own and needs no lock.
  std::vector<SharedG1Element> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] { got[t] = pool.get(a_bytes, decode); });
  for (auto& thread : threads) thread.join();
  // Several threads may miss and decode at the same time, so the number of decodes is left open;
  // just the shared result is fixed.
  for (const SharedG1Element& handle : got) EXPECT_TRUE(handle.shares_with(got[0]));
}

TEST(SharedG1ElementTest, DefaultIsTheIdentityAndComparesByPoint) {
  const SharedG1Element identity;
  EXPECT_TRUE(identity->is_identity());
  const SharedG1Element own(key(3)), copy(key(3));
  // Built separately from equal keys, outside a pool: equal by point, yet two copies.
  EXPECT_FALSE(own.shares_with(copy));
  EXPECT_EQ(own, copy);
  EXPECT_FALSE(own == identity);
  EXPECT_THROW(SharedG1Element(std::shared_ptr<const qvrx_rs::G1Element>()), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::plotting
