#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/cmds/config_root_test_support.hpp"
#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/consensus/coinbase.hpp"
#include "ruvo/util/bech32m.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/hash.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/mnemonic.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds {
namespace {

using ::testing::ElementsAre;
using qvrx_rs::PrivateKey;

using quorvex::test::lines_of;
using quorvex::test::read_file;

// A keyring of the test's own, a root with the packaged config.yaml, and a
// cheap stand-in for the standard puzzle hash that counts its calls.
class CheckKeys : public test::ConfigRootTest<util::test::SharedKeyringTest> {
 public:
  void SetUp() override {
    ConfigRootTest::SetUp();
    // The optional delays construction until the base SetUp() has run; a plain member would be
    // built before it.
    keychain_.emplace();
  }

  // The key depends on `fill` alone, as 16 equal bytes are the mnemonic's entropy. It is read back
  // as the last in the list, which relies on keys being listed in the order they were added.
  PrivateKey add_key(std::uint8_t fill) {
    keychain_->add_key(util::bytes_to_mnemonic(ruvo::Bytes(16, fill)));
    return keychain_->get_all_private_keys().back().first;
  }

  // Counts in the fixture, so calls_ adds up over repeated check() calls within one test.
  PuzzleHashForPk counting() {
    return [this](const qvrx_rs::G1Element& key) {
      ++calls_;
      return fake_puzzle_hash(key);
    };
  }
  static qvrx_rs::bytes32 fake_puzzle_hash(const qvrx_rs::G1Element& key) {
    const auto bytes = key.to_bytes();
    return util::std_hash(ruvo::ByteView(bytes.data(), bytes.size()));
  }
  // Unhardened derivation, where non_observer() uses the hardened one. check_keys tries both
  // kinds, so one index costs two hash calls per key.
  static std::string observer(const PrivateKey& sk, std::uint32_t index) {
    return util::encode_puzzle_hash(
        fake_puzzle_hash(wallet::master_sk_to_wallet_sk_unhardened(sk, qvrx_rs::uint32(index)).get_g1()), "qvx");
  }
  static std::string non_observer(const PrivateKey& sk, std::uint32_t index) {
    return util::encode_puzzle_hash(
        fake_puzzle_hash(wallet::master_sk_to_wallet_sk(sk, qvrx_rs::uint32(index)).get_g1()), "qvx");
  }
  static std::string pool_key_hex(const PrivateKey& sk) { return wallet::master_sk_to_pool_sk(sk).get_g1().hex(); }

  std::vector<std::string> check() {
    ::testing::internal::CaptureStdout();
    try {
      check_keys(root(), &*keychain_, counting());
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      // The capture has to end before the rethrow: GoogleTest allows one stdout capture at a time,
      // and one left open would break the next test that captures.
      throw;
    }
    return lines_of(::testing::internal::GetCapturedStdout());
  }

  std::string farmer_line(const std::string& address) const {
    return "Setting the zev destination for the farmer reward (1/8 plus fees, solo and pooling) to " + address;
  }
  std::string pool_line(const std::string& address) const {
    return "Setting the zev destination address for pool reward (7/8 for solo only) to " + address;
  }
  std::string change_line() const {
    return "To change the ZEV destination addresses, edit the `zev_target_address` entries in " +
           std::filesystem::absolute(config_file()).string() + ".";
  }
  static std::string warning(const std::string& section, const std::string& configured, const std::string& first) {
    return "WARNING: using a " + section + " address which we might not have the private keys for. We searched the "
           "first 50 addresses. Consider overriding " + configured + " with " + first;
  }

  std::optional<util::Keychain> keychain_;
  int calls_ = 0;
};

TEST_F(CheckKeys, EmptyKeychainTouchesNothingAndTakesNoLock) {
  const std::string before = read_file(config_file());
  // The lock held here would stop a check that took it.
  util::Lockfile held = util::lock_config(root(), "config.yaml");
  // Runs on a second thread so that the wait can be bounded; on this thread a check that wanted
  // the lock would simply block.
  auto done = std::async(std::launch::async, [&] { return check(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(done.get(), ElementsAre("No keys are present in the keychain. Add a key to the keychain first"));
  EXPECT_EQ(read_file(config_file()), before);
}

// With no address configured there is nothing to search for, yet index 0 is still derived for both
// keys: the first key's observer address there is what gets filled in.
TEST_F(CheckKeys, BothAddressesAbsentTakeTheFirstKeysFirstAddress) {
  const PrivateKey first = add_key(1);
  const PrivateKey second = add_key(2);
  const std::string address = observer(first, 0);
  EXPECT_THAT(check(), ElementsAre(farmer_line(address), pool_line(address), change_line()));
  EXPECT_EQ(calls_, 4);  // index 0 of both keys, both kinds
  const YAML::Node saved = config();
  EXPECT_EQ(saved["farmer"]["zev_target_address"].as<std::string>(), address);
  EXPECT_EQ(saved["pool"]["zev_target_address"].as<std::string>(), address);
  // Pool keys of both keychain keys are saved, sorted by text and not in keychain order.
  std::vector<std::string> expected{pool_key_hex(first), pool_key_hex(second)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(saved["farmer"]["pool_public_keys"].as<std::vector<std::string>>(), expected);
}

TEST_F(CheckKeys, SearchEndsAtTheIndexAfterBothAreFound) {
  const PrivateKey first = add_key(1);
  const PrivateKey second = add_key(2);
  // The farmer address is the second key's hardened one at index 7, and the absent pool address
  // needs no search. The search therefore stops after index 7 instead of running on to 49.
  edit([&](YAML::Node& c) { c["farmer"]["zev_target_address"] = non_observer(second, 7); });
  EXPECT_THAT(check(), ElementsAre(pool_line(observer(first, 0)), change_line()));
  EXPECT_EQ(calls_, 8 * 2 * 2);  // indexes 0-7, two keys, two kinds
  EXPECT_EQ(config()["farmer"]["zev_target_address"].as<std::string>(), non_observer(second, 7));
}

// The addresses are functions of the key because the key comes from the keychain built in SetUp(),
// after the case list has been made.
struct WarningCase {
  std::string name;
  std::function<std::string(const PrivateKey&)> farmer;  // none: absent
  std::function<std::string(const PrivateKey&)> pool;
  bool farmer_warned;
  bool pool_warned;
};
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class CheckKeysWarning : public CheckKeys, public ::testing::WithParamInterface<WarningCase> {};

// In each case one configured address matches no derived one, so the search cannot stop early: 50
// indexes, one key and two kinds make 100 calls. An unfound address is reported, not replaced.
TEST_P(CheckKeysWarning, UnfoundAddressesRunTheFullSearchAndStay) {
  const WarningCase& c = GetParam();
  const PrivateKey key = add_key(3);
  const std::string farmer = c.farmer(key);
  const std::string pool = c.pool(key);
  edit([&](YAML::Node& config) {
    config["farmer"]["zev_target_address"] = util::config_text(farmer);
    config["pool"]["zev_target_address"] = util::config_text(pool);
  });
  std::vector<std::string> expected;
  if (c.farmer_warned) expected.push_back(warning("farmer", farmer, observer(key, 0)));
  if (c.pool_warned) expected.push_back(warning("pool", pool, observer(key, 0)));
  EXPECT_EQ(check(), expected);
  EXPECT_EQ(calls_, 100);
  EXPECT_EQ(config()["farmer"]["zev_target_address"].as<std::string>(), farmer);
  EXPECT_EQ(config()["pool"]["zev_target_address"].as<std::string>(), pool);
}

std::string upper(std::string text) {
  for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// The first case finds the farmer address at index 3, but its pool address belongs to a key
// outside the keychain. The second shows that matching is by exact text, and puts the pool address
// at 49, the last index searched. In the third an empty text is warned about, where an absent
// entry would be filled.
INSTANTIATE_TEST_SUITE_P(
    Addresses, CheckKeysWarning,
    ::testing::Values(
        WarningCase{"pool_address_of_another_wallet", [](const PrivateKey& k) { return CheckKeys::observer(k, 3); },
                    [](const PrivateKey&) { return CheckKeys::observer(qvrx_rs::AugSchemeMPL::key_gen(ruvo::Bytes(32, 9)), 0); },
                    false, true},
        WarningCase{"letter_case_differs", [](const PrivateKey& k) { return upper(CheckKeys::observer(k, 0)); },
                    [](const PrivateKey& k) { return CheckKeys::non_observer(k, 49); }, true, false},
        WarningCase{"empty_entry_counts_as_configured", [](const PrivateKey& k) { return CheckKeys::observer(k, 1); },
                    [](const PrivateKey&) { return std::string(); }, false, true}),
    [](const auto& info) { return info.param.name; });

// The three spellings stand for one key but are compared as plain text, so they stay three
// entries. The derived text is already among them and is not added again.
TEST_F(CheckKeys, PoolKeysMergeAsASortedSetOfTexts) {
  const PrivateKey key = add_key(4);
  const std::string derived = pool_key_hex(key);
  edit([&](YAML::Node& c) {
    YAML::Node keys(YAML::NodeType::Sequence);
    for (const auto& text : {derived, upper(derived), "0x" + derived}) keys.push_back(util::config_text(text));
    c["farmer"]["pool_public_keys"] = keys;
  });
  check();
  std::vector<std::string> expected{derived, upper(derived), "0x" + derived};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(config()["farmer"]["pool_public_keys"].as<std::vector<std::string>>(), expected);
}

// A null entry takes the derived key like an empty list, whereas the number 5 in the bad-config
// cases makes the check fail.
TEST_F(CheckKeys, EmptyPoolKeysEntryIsAnEmptyCollection) {
  const PrivateKey key = add_key(5);
  edit([](YAML::Node& c) { c["farmer"]["pool_public_keys"] = YAML::Node(YAML::NodeType::Null); });
  check();
  EXPECT_EQ(config()["farmer"]["pool_public_keys"].as<std::vector<std::string>>(),
            std::vector<std::string>{pool_key_hex(key)});
}

// Unlike a missing farmer section, which is an error, a missing pool section is created.
TEST_F(CheckKeys, MissingPoolSectionIsAddedAndFilled) {
  const PrivateKey key = add_key(6);
  edit([](YAML::Node& c) { c.remove("pool"); });
  check();
  EXPECT_EQ(config()["pool"]["zev_target_address"].as<std::string>(), observer(key, 0));
}

TEST_F(CheckKeys, NothingChangedLeavesTheFileAlone) {
  add_key(7);
  check();
  // yaml-cpp does not keep comments, so this line would be lost if the config were loaded and
  // saved again. The temporary stream closes at the end of the statement, which flushes the text
  // before it is read.
  std::ofstream(config_file(), std::ios::app) << "# kept by an unchanged check\n";
  const std::string before = read_file(config_file());
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(read_file(config_file()), before);
}

struct BadConfigCase {
  std::string name;
  std::function<void(YAML::Node&)> change;
};
void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.name; }

class CheckKeysBadConfig : public CheckKeys, public ::testing::WithParamInterface<BadConfigCase> {};

TEST_P(CheckKeysBadConfig, FailsAndSavesNothing) {
  // Needed to reach the config handling: with an empty keychain the check prints a message and
  // returns normally.
  add_key(8);
  edit(GetParam().change);
  // Taken after the edit, so equality means that the failing run saved none of its changes.
  const std::string before = read_file(config_file());
  EXPECT_ANY_THROW(check());
  EXPECT_EQ(read_file(config_file()), before);
  // The lock was released.
  util::Lockfile lock = util::lock_config(root(), "config.yaml");
}

INSTANTIATE_TEST_SUITE_P(
    Configs, CheckKeysBadConfig,
    ::testing::Values(BadConfigCase{"no_farmer_section", [](YAML::Node& c) { c.remove("farmer"); }},
                      BadConfigCase{"no_address_prefix",
                                    [](YAML::Node& c) { c["network_overrides"]["config"].remove("mainnet"); }},
                      BadConfigCase{"pool_keys_not_a_collection",
                                    [](YAML::Node& c) { c["farmer"]["pool_public_keys"] = 5; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(CheckKeys, RealPuzzleHashGivesTheStandardAddress) {
  const PrivateKey key = add_key(10);
  ::testing::internal::CaptureStdout();
  check_keys(root(), &*keychain_);
  ::testing::internal::GetCapturedStdout();
  const auto expected = util::encode_puzzle_hash(
      consensus::create_puzzlehash_for_pk(wallet::master_sk_to_wallet_sk_unhardened(key, qvrx_rs::uint32(0)).get_g1()),
      "qvx");
  EXPECT_EQ(config()["farmer"]["zev_target_address"].as<std::string>(), expected);
}

}  // namespace
}  // namespace ruvo::cmds
