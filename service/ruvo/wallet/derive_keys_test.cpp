/*
 * Checks wallet key derivation from four sides: the child keys listed in a data file of EIP-2333
 * vectors, the way path walks compose, the fixed path behind each kind of key, and the searches
 * that lead from a public key or puzzle hash back to its origin. Master keys come from seeds of
 * one repeated byte, so each run sees the same keys. Expected keys are mostly rebuilt with
 * _derive_path and _derive_path_unhardened, so when the walker tests fail, failures in the later
 * tests say little by themselves.
 */
#include "ruvo/wallet/derive_keys.hpp"

#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/consensus/coinbase.hpp"
#include "ruvo/util/byte_types.hpp"
#include "ruvo/util/hash.hpp"
#include "support/test_paths.hpp"

namespace ruvo::wallet {
namespace {

using qvrx_rs::AugSchemeMPL;
using qvrx_rs::bytes32;
using qvrx_rs::uint32;

// Thirty-two bytes is the shortest seed that EIP-2333 key generation accepts. Tests that need
// unrelated keys pass different fill values.
PrivateKey key_from_seed(std::uint8_t fill) {
  const ruvo::Bytes seed(32, fill);
  return AugSchemeMPL::key_gen(seed);
}

std::string hex_of(const PrivateKey& sk) {
  const auto bytes = sk.to_bytes();
  return qvrx_rs::bytes_to_hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

TEST(DeriveKeys, WalkersFollowEip2333) {
  const auto vectors = nlohmann::json::parse(quorvex::test::read_data_file("bls/eip2333.json"));
  for (const auto& c : vectors.at("test_cases")) {
    const PrivateKey master = AugSchemeMPL::key_gen(util::hexstr_to_bytes(c.at("seed").get<std::string>()));
    EXPECT_EQ(hex_of(master), c.at("master_SK_hex").get<std::string>()) << c.at("name");
    const auto index = c.at("child_index").get<std::uint32_t>();
    // A path of one index is a single hardened step, which is what the vectors list. Longer paths
    // are covered by the composition test.
    EXPECT_EQ(hex_of(_derive_path(master, {index})), c.at("child_SK_hex").get<std::string>()) << c.at("name");
  }
}

TEST(DeriveKeys, WalkersCompose) {
  const PrivateKey k = key_from_seed(1);
  // An empty path must hand back the starting key unchanged, for all three walkers.
  EXPECT_EQ(_derive_path(k, {}), k);
  EXPECT_EQ(_derive_path_unhardened(k, {}), k);
  EXPECT_EQ(_derive_pk_unhardened(k.get_g1(), {}), k.get_g1());
  // Walking {5, 9} at once must equal walking {5} and then {9}. Callers rely on this when they
  // keep an intermediate key and derive many children from it.
  EXPECT_EQ(_derive_path(k, {5, 9}), _derive_path(_derive_path(k, {5}), {9}));
  EXPECT_EQ(_derive_path_unhardened(k, {5, 9}), _derive_path_unhardened(_derive_path_unhardened(k, {5}), {9}));
  EXPECT_EQ(_derive_pk_unhardened(k.get_g1(), {5, 9}), _derive_pk_unhardened(_derive_pk_unhardened(k.get_g1(), {5}), {9}));
  // Hardened and unhardened children of the same index must differ, or the public key alone would
  // be enough to reach the hardened ones.
  EXPECT_FALSE(_derive_path(k, {5}) == _derive_path_unhardened(k, {5}));
}

TEST(DeriveKeys, EachKindHasItsPath) {
  const PrivateKey m = key_from_seed(2);
  struct Row {
    const char* name;
    PrivateKey key;
    std::vector<std::uint32_t> path;
    // Picks the walker that rebuilds the expected key from the path.
    bool hardened;
  };
  // Authentication keys fold two indexes into the last path element as first * 10000 + second. So
  // 2/5 gives 20005, 0/9999 gives 9999 and 1/0 gives the very next value, 10000. The largest pair,
  // 9999/9999, gives 99999999, which still fits in 32 bits.
  const Row rows[] = {
      {"farmer", master_sk_to_farmer_sk(m), {12381, 8444, 0, 0}, true},
      {"pool", master_sk_to_pool_sk(m), {12381, 8444, 1, 0}, true},
      {"wallet intermediate", master_sk_to_wallet_sk_intermediate(m), {12381, 8444, 2}, true},
      {"wallet 7", master_sk_to_wallet_sk(m, uint32(7)), {12381, 8444, 2, 7}, true},
      {"unhardened intermediate", master_sk_to_wallet_sk_unhardened_intermediate(m), {12381, 8444, 2}, false},
      {"unhardened 7", master_sk_to_wallet_sk_unhardened(m, uint32(7)), {12381, 8444, 2, 7}, false},
      {"local", master_sk_to_local_sk(m), {12381, 8444, 3, 0}, true},
      {"backup", master_sk_to_backup_sk(m), {12381, 8444, 4, 0}, true},
      {"owner 4", master_sk_to_singleton_owner_sk(m, uint32(4)), {12381, 8444, 5, 4}, true},
      {"auth 2/5", master_sk_to_pooling_authentication_sk(m, uint32(2), uint32(5)), {12381, 8444, 6, 20005}, true},
      {"auth 0/9999", master_sk_to_pooling_authentication_sk(m, uint32(0), uint32(9999)), {12381, 8444, 6, 9999}, true},
      {"auth 1/0", master_sk_to_pooling_authentication_sk(m, uint32(1), uint32(0)), {12381, 8444, 6, 10000}, true},
      {"auth 9999/9999", master_sk_to_pooling_authentication_sk(m, uint32(9999), uint32(9999)),
       {12381, 8444, 6, 99999999}, true},
  };
  for (const Row& row : rows) {
    const PrivateKey walked = row.hardened ? _derive_path(m, row.path) : _derive_path_unhardened(m, row.path);
    EXPECT_EQ(row.key, walked) << row.name;
  }
  EXPECT_EQ(master_sk_to_wallet_sk(m, uint32(7)), _derive_path(master_sk_to_wallet_sk_intermediate(m), {7}));
  // The public forms give the public keys of the unhardened private keys.
  EXPECT_EQ(master_pk_to_wallet_pk_unhardened(m.get_g1(), uint32(7)), master_sk_to_wallet_sk_unhardened(m, uint32(7)).get_g1());
  EXPECT_EQ(master_pk_to_wallet_pk_unhardened_intermediate(m.get_g1()),
            master_sk_to_wallet_sk_unhardened_intermediate(m).get_g1());

  // Both indexes must stay below 10000. Without the limit, 0/10000 would fold to 10000 and share
  // its key with 1/0.
  EXPECT_THROW(master_sk_to_pooling_authentication_sk(m, uint32(0), uint32(10000)), ruvo::AssertionFailure);
  EXPECT_THROW(master_sk_to_pooling_authentication_sk(m, uint32(10000), uint32(0)), ruvo::AssertionFailure);
}

TEST(DeriveKeys, OwnerAndAuthenticationSearch) {
  const PrivateKey a = key_from_seed(3);
  const PrivateKey b = key_from_seed(4);
  // With no master keys to search, both functions return an empty result and do not throw.
  EXPECT_FALSE(find_owner_sk({}, a.get_g1()));
  EXPECT_FALSE(find_authentication_sk({}, a.get_g1()));

  const PrivateKey owner0 = master_sk_to_singleton_owner_sk(b, uint32(0));
  // The owner key belongs to b, the second in the list, so the search has to go on after a yields
  // no match. The result pairs the owner key itself with its pool wallet index.
  const auto found0 = find_owner_sk({a, b}, owner0.get_g1());
  ASSERT_TRUE(found0);
  EXPECT_EQ(found0->first, owner0);
  EXPECT_EQ(found0->second, 0);
  EXPECT_EQ(*find_authentication_sk({a, b}, owner0.get_g1()), _derive_path(b, {12381, 8444, 6, 0}));

  const PrivateKey owner3 = master_sk_to_singleton_owner_sk(b, uint32(3));
  const auto found3 = find_owner_sk({a, b}, owner3.get_g1());
  ASSERT_TRUE(found3);
  EXPECT_EQ(found3->second, 3);
  // The authentication key comes from the same master key as the owner key, at the owner's index
  // and second index 0: 3 * 10000 + 0 = 30000.
  EXPECT_EQ(*find_authentication_sk({a, b}, owner3.get_g1()), _derive_path(b, {12381, 8444, 6, 30000}));

  // An owner key beyond the searched pool wallets is not found.
  const PrivateKey owner100 = master_sk_to_singleton_owner_sk(a, uint32(100));
  EXPECT_FALSE(find_owner_sk({a}, owner100.get_g1()));
}

TEST(DeriveKeys, AddressMatch) {
  const PrivateKey sk = key_from_seed(5);
  int calls = 0;
  // Stands in for a real puzzle hash with a plain SHA-256 of the public key. The counter shows how
  // many candidate keys the search has tried.
  const PuzzleHashForPk puzzle_hash = [&calls](const G1Element& pk) {
    ++calls;
    const auto bytes = pk.to_bytes();
    return util::std_hash(ruvo::ByteView(bytes.data(), bytes.size()));
  };
  const bytes32 unhardened0 = puzzle_hash(master_sk_to_wallet_sk_unhardened(sk, uint32(0)).get_g1());
  const bytes32 hardened2 = puzzle_hash(master_sk_to_wallet_sk(sk, uint32(2)).get_g1());
  const bytes32 stranger = bytes32::from_hexstr(std::string(64, 'e'));

  // A missing key, an empty address list and a limit of 0 each give an empty set.
  EXPECT_TRUE(match_address_to_sk(std::nullopt, {unhardened0}, puzzle_hash).empty());
  EXPECT_TRUE(match_address_to_sk(sk, {}, puzzle_hash).empty());
  EXPECT_TRUE(match_address_to_sk(sk, {unhardened0}, puzzle_hash, 0).empty());

  // The counter is reset because building the expected hashes above already raised it.
  calls = 0;
  // The same address given twice counts once. If the search waited for a second match it would run
  // on to the limit. Two calls are one index: its unhardened and its hardened key.
  EXPECT_EQ(match_address_to_sk(sk, {unhardened0, unhardened0}, puzzle_hash), std::set<bytes32>{unhardened0});
  EXPECT_EQ(calls, 2);  // found at the first index: no further index derived
  calls = 0;
  // A limit of 4 tries indexes 0 to 3 with two keys each, hence 8 calls. Matches found on the way
  // are still returned although one address stays unmatched.
  EXPECT_EQ(match_address_to_sk(sk, {hardened2, unhardened0, stranger}, puzzle_hash, 4),
            (std::set<bytes32>{hardened2, unhardened0}));
  EXPECT_EQ(calls, 8);  // the stranger keeps the search going to the limit
}

TEST(DeriveKeys, AddressMatchWithTheRewardPuzzleHash) {
  const PrivateKey sk = key_from_seed(6);
  const bytes32 hardened3 = consensus::create_puzzlehash_for_pk(master_sk_to_wallet_sk(sk, uint32(3)).get_g1());
  const bytes32 unhardened1 =
      consensus::create_puzzlehash_for_pk(master_sk_to_wallet_sk_unhardened(sk, uint32(1)).get_g1());
  // This overload takes no hash function and must agree with create_puzzlehash_for_pk.
  EXPECT_EQ(match_address_to_sk(sk, {hardened3, unhardened1}, 5), (std::set<bytes32>{hardened3, unhardened1}));
  // The limit is exclusive: 3 covers indexes 0, 1 and 2, so the address at index 3 is just out of
  // reach.
  EXPECT_TRUE(match_address_to_sk(sk, {hardened3}, 3).empty());
}

}  // namespace
}  // namespace ruvo::wallet
