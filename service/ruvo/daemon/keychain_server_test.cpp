/*
 * Drives the keychain command server in-process and compares its JSON replies with expected
 * objects. The fixture builds a new server for each test over the shared keyring of its base
 * class, with a temporary folder as the daemon's root, and its helpers send commands through
 * handle_command. Keys come from fixed byte fills, so a test works out the expected public key,
 * fingerprint and entropy without asking the server. Further fixtures build on this one: one runs
 * a table of fingerprint lookups, another locks the keyring behind a master passphrase and checks
 * that the commands answer as locked.
 */
#include "ruvo/daemon/keychain_server.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "support/log_capture.hpp"

namespace ruvo::daemon {
namespace {

using ruvo::util::bytes_to_mnemonic;
using ruvo::util::Keychain;
using ruvo::util::keyring_yaml::to_hex;

// Sixteen equal bytes of entropy give the same mnemonic on every run. A test can therefore state
// the entropy a reply must carry: fill 0x32 has to come back as "32" sixteen times.
std::string sentence(std::uint8_t fill) { return bytes_to_mnemonic(ruvo::Bytes(16, fill)); }

// Derives the key apart from the server, by way of the mnemonic's seed, so that expected
// fingerprints and key texts do not depend on the replies under test.
qvrx_rs::PrivateKey key_of(const std::string& mnemonic) {
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(mnemonic));
}

// Gives the text that replies carry as "pk": the G1 public key in hex, although the argument is a
// private key. The bytes stay in a local because ByteView is built from their address.
std::string pk_hex(const qvrx_rs::PrivateKey& key) {
  const auto bytes = key.get_g1().to_bytes();
  return to_hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

class KeychainServerTest : public ruvo::util::test::SharedKeyringTest {
 protected:
  // The base set-up runs first because the server's constructor makes its default Keychain over
  // the shared keyring.
  void SetUp() override {
    SharedKeyringTest::SetUp();
    std::filesystem::create_directories(daemon_root_.path() / "config");
    std::ofstream(daemon_root_.path() / "config" / "config.yaml") << "{}\n";
    // never_prompt keeps its default of true, so this also replaces the process's passphrase
    // console. The locked keyring tests depend on that.
    server_ = std::make_unique<KeychainServer>(daemon_root_.path());
  }

  Json call(std::string_view command, Json data = Json::object()) {
    return server_->handle_command(command, std::move(data));
  }

  // Without a label the member is left out rather than sent as null. The success check is an
  // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  std::uint32_t add(const std::string& mnemonic, std::optional<std::string> label = std::nullopt) {
    Json data{{"mnemonic_or_pk", mnemonic}};
    if (label) data["label"] = *label;
    const Json reply = call("add_key", data);
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply["fingerprint"].get<std::uint32_t>();
  }

  // Declared before server_, so the log capture and the root folder outlive the server: members
  // are destroyed in reverse order.
  quorvex::test::LogCapture log_{"ruvo.daemon.keychain_server"};
  quorvex::test::TempDir daemon_root_;
  std::unique_ptr<KeychainServer> server_;
};

// The texts are spelled out as literals, since a comparison with the constants themselves would
// still pass after a change of wording.
TEST_F(KeychainServerTest, NamesAndErrorTexts) {
  EXPECT_EQ(keychain_commands.front(), "add_private_key");
  EXPECT_EQ(keychain_commands.back(), "delete_label");
  EXPECT_EQ(KEYCHAIN_ERR_KEYERROR, "key error");
  EXPECT_EQ(KEYCHAIN_ERR_MALFORMED_REQUEST, "malformed request");
}

TEST_F(KeychainServerTest, UnknownCommandGivesAnEmptyObjectAndChoosesNoKeychain) {
  EXPECT_EQ(call("unlock_everything", Json{{"kc_user", "other"}}), Json::object());
  // "kc_user" names another partition, yet no entry was made: the command name is judged before
  // the keychain is chosen.
  EXPECT_EQ(server_->alt_keychain_count(), 0u);
}

TEST_F(KeychainServerTest, AddPrivateKeyTakesItsTextFromEitherMember) {
  const std::string first = sentence(0x11), second = sentence(0x12);
  // "mnemonic" only.
  Json reply = call("add_private_key", Json{{"mnemonic", first}});
  // Json is ordered_json, whose objects compare as sequences of members, so equality here also
  // fixes the order of the members.
  EXPECT_EQ(reply, (Json{{"success", true}, {"fingerprint", key_of(first).get_g1().get_fingerprint()}}));
  // Both: "mnemonic_or_pk" wins; "private" false is overridden.
  reply = call("add_private_key", Json{{"mnemonic_or_pk", second}, {"mnemonic", first}, {"private", false}});
  EXPECT_EQ(reply["fingerprint"], key_of(second).get_g1().get_fingerprint());
  // The second key is among the private keys although its request said "private" false, which
  // shows that the override reached the keyring.
  EXPECT_EQ(Keychain().get_all_private_keys().size(), 2u);
  // A present null "mnemonic_or_pk" is missing key information.
  reply = call("add_private_key", Json{{"mnemonic_or_pk", nullptr}, {"mnemonic", first}});
  // Presence decides which member is used, not its value: the usable "mnemonic" is no fallback for
  // a null "mnemonic_or_pk". Null counts as missing, while the number 5 in AddKeyEdgeCases is
  // called invalid.
  EXPECT_EQ(reply, (Json{{"success", false},
                         {"error", "malformed request"},
                         {"error_details", {{"message", "missing key information"}}}}));
}

TEST_F(KeychainServerTest, AddKeyEdgeCases) {
  const std::string mnemonic = sentence(0x21);
  add(mnemonic, "farm");
  // The same key again: the guard's reply naming the command.
  Json reply = call("add_key", Json{{"mnemonic_or_pk", mnemonic}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["command"], "add_key");
  // ordered_json keeps the order of insertion, so the iterator shows which member was written
  // first.
  EXPECT_EQ(reply.begin().key(), "success");
  EXPECT_EQ(std::next(reply.begin()).key(), "error");
  // A public key text with private false answers that key's fingerprint.
  const auto public_key = key_of(sentence(0x22)).get_g1();
  const auto bytes = public_key.to_bytes();
  // The 0x prefix is accepted here; PrivateKeyListsAndTheFirstKey sends a public key without one,
  // so both spellings are covered.
  reply = call("add_key", Json{{"mnemonic_or_pk", "0x" + to_hex(ruvo::ByteView(bytes.data(), bytes.size()))},
                               {"private", false}});
  EXPECT_EQ(reply, (Json{{"success", true}, {"fingerprint", public_key.get_fingerprint()}}));
  // A word outside the list is a value failure: its text in the reply only.
  std::string bad = sentence(0x23);
  // Only the first word is replaced. The word count stays right, so the failure comes from the
  // unknown word and not from the length.
  bad.replace(0, bad.find(' '), "zzzzqq");
  reply = call("add_key", Json{{"mnemonic_or_pk", bad}});
  // Exactly "success" and an error text: this reply has no "command" member, unlike the one for a
  // duplicate key.
  EXPECT_EQ(reply.size(), 2u) << reply.dump();
  EXPECT_EQ(reply["success"], false);
  // The captured lines cover every request so far, the successful add included. Neither the
  // rejected word nor the first word of the stored mnemonic may appear in them.
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.text.find("zzzzqq"), std::string::npos) << line.text;
    EXPECT_EQ(line.text.find(mnemonic.substr(0, mnemonic.find(' '))), std::string::npos) << line.text;
  }
  // Key text that is no text.
  EXPECT_EQ(call("add_key", Json{{"mnemonic_or_pk", 5}})["error_details"]["message"], "invalid key information");
}

TEST_F(KeychainServerTest, PrivateKeyListsAndTheFirstKey) {
  EXPECT_EQ(call("get_first_private_key"), (Json{{"success", false}, {"error", "no keys present"}}));
  const auto public_key = key_of(sentence(0x31)).get_g1();
  const auto bytes = public_key.to_bytes();
  call("add_key", Json{{"mnemonic_or_pk", to_hex(ruvo::ByteView(bytes.data(), bytes.size()))}, {"private", false}});
  // A public-only key is left out of the list, and an empty list is still a success, whereas
  // get_first_private_key fails when it has nothing to return.
  EXPECT_EQ(call("get_all_private_keys"), (Json{{"success", true}, {"private_keys", Json::array()}}));
  const std::string mnemonic = sentence(0x32);
  add(mnemonic);
  const Json expected_key{{"pk", pk_hex(key_of(mnemonic))}, {"entropy", to_hex(ruvo::Bytes(16, 0x32))}};
  // Json::array states the type outright; with plain braces nlohmann decides between object and
  // array from the contents.
  EXPECT_EQ(call("get_all_private_keys"), (Json{{"success", true}, {"private_keys", Json::array({expected_key})}}));
  EXPECT_EQ(call("get_first_private_key"), (Json{{"success", true}, {"private_key", expected_key}}));
}

// The cases are built when the tests are registered, before a key is stored, so they hold
// placeholders that the test body fills in later.
struct ForFingerprintCase {
  const char* name;
  Json data;  // "FP" stands for the stored key's fingerprint
  Json expected;  // "PK" / "ENT" stand for the stored key's texts
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages.
void PrintTo(const ForFingerprintCase& c, std::ostream* out) { *out << c.name; }

class GetKeyForFingerprint : public KeychainServerTest, public ::testing::WithParamInterface<ForFingerprintCase> {};

// Swaps placeholders at any depth, but only where a whole string matches; member names stay as
// they are. The type may change too: {"fingerprint": "FP"} becomes a number, while the text "17"
// stays a text and tests the refusal.
Json substitute(Json value, const Json& fp, const Json& pk, const Json& ent) {
  if (value.is_string()) {
    if (value == "FP") return fp;
    if (value == "PK") return pk;
    if (value == "ENT") return ent;
  }
  if (value.is_object() || value.is_array())
    for (auto& item : value) item = substitute(item, fp, pk, ent);
  return value;
}

TEST_P(GetKeyForFingerprint, Answers) {
  const std::string mnemonic = sentence(0x41);
  const std::uint32_t fingerprint = add(mnemonic);
  const Json pk = pk_hex(key_of(mnemonic)), ent = to_hex(ruvo::Bytes(16, 0x41));
  const Json reply = call("get_key_for_fingerprint", substitute(GetParam().data, fingerprint, pk, ent));
  EXPECT_EQ(reply, substitute(GetParam().expected, fingerprint, pk, ent)) << GetParam().name;
}

// A null fingerprint picks the stored key, but an absent one is a key error that quotes the
// member's name. 4294967296 is 2^32, one more than a uint32 holds, so it is malformed, whereas
// 12345 is in range and merely not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetKeyForFingerprint,
    ::testing::Values(
        ForFingerprintCase{"null", Json{{"fingerprint", nullptr}}, Json{{"success", true}, {"pk", "PK"}, {"entropy", "ENT"}}},
        ForFingerprintCase{"given", Json{{"fingerprint", "FP"}}, Json{{"success", true}, {"pk", "PK"}, {"entropy", "ENT"}}},
        ForFingerprintCase{"public", Json{{"fingerprint", "FP"}, {"private", false}},
                           Json{{"success", true}, {"pk", "PK"}, {"entropy", nullptr}}},
        ForFingerprintCase{"unknown", Json{{"fingerprint", 12345}}, Json{{"success", false}, {"error", "key not found"}}},
        ForFingerprintCase{"missing", Json::object(),
                           Json{{"success", false}, {"error", "'fingerprint'"}, {"command", "get_key_for_fingerprint"}}},
        ForFingerprintCase{"too big", Json{{"fingerprint", 4294967296ull}},
                           Json{{"success", false}, {"error", "malformed request"},
                                {"error_details", {{"message", "invalid fingerprint"}}}}},
        ForFingerprintCase{"text", Json{{"fingerprint", "17"}},
                           Json{{"success", false}, {"error", "malformed request"},
                                {"error_details", {{"message", "invalid fingerprint"}}}}}),
    [](const auto& info) {
      // GoogleTest allows no spaces in parameter names, so "too big" becomes "too_big".
      std::string name = info.param.name;
      for (char& c : name) if (c == ' ') c = '_';
      return name;
    });

TEST_F(KeychainServerTest, GetKeyForFingerprintOnAnEmptyKeychainAndAPublicOnlyKey) {
  // With nothing stored, the answer is that there are no keys, not that this fingerprint was not
  // found.
  EXPECT_EQ(call("get_key_for_fingerprint", Json{{"fingerprint", 1}}),
            (Json{{"success", false}, {"error", "no keys present"}}));
  const auto public_key = key_of(sentence(0x42)).get_g1();
  const auto bytes = public_key.to_bytes();
  call("add_key", Json{{"mnemonic_or_pk", to_hex(ruvo::ByteView(bytes.data(), bytes.size()))}, {"private", false}});
  // "private" is absent, which asks for a private key, and the only stored key has none. The
  // "command" member shows that this failure went through the general guard.
  const Json reply = call("get_key_for_fingerprint", Json{{"fingerprint", nullptr}});
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["command"], "get_key_for_fingerprint");
}

TEST_F(KeychainServerTest, TypedRequests) {
  const std::string mnemonic = sentence(0x51);
  const std::uint32_t fp = add(mnemonic);
  // get_key with the fingerprint only: no secrets; other members are ignored.
  Json reply = call("get_key", Json{{"fingerprint", fp}, {"unrelated", 1}});
  EXPECT_EQ(reply["success"], true);
  EXPECT_TRUE(reply["key"]["secrets"].is_null());
  EXPECT_EQ(reply["key"]["fingerprint"], fp);
  EXPECT_FALSE(call("get_key", Json{{"fingerprint", fp}, {"include_secrets", true}})["key"]["secrets"].is_null());
  // The public forms have exactly three members, whatever was stored.
  reply = call("get_public_key", Json{{"fingerprint", fp}});
  // The count is taken before "label" is read, because operator[] on a non-const Json adds a
  // missing member as null.
  EXPECT_EQ(reply["key"].size(), 3u);
  EXPECT_TRUE(reply["key"]["label"].is_null());
  // The public request has no include_secrets field, so the member is ignored and the keys still
  // have three members.
  reply = call("get_public_keys", Json{{"include_secrets", true}});
  ASSERT_EQ(reply["keys"].size(), 1u);
  EXPECT_EQ(reply["keys"][0].size(), 3u);
  EXPECT_EQ(call("get_keys")["keys"].size(), 1u);

  EXPECT_EQ(call("set_label", Json{{"fingerprint", fp}, {"label", "farm"}}), (Json{{"success", true}}));
  // Giving the key the label it already has counts as a duplicate label and is refused as a
  // malformed request.
  reply = call("set_label", Json{{"fingerprint", fp}, {"label", "farm"}});
  EXPECT_EQ(reply["error"], "malformed request");
  EXPECT_NE(reply["error_details"]["message"].get<std::string>().find("already exists"), std::string::npos);
  EXPECT_EQ(call("delete_label", Json{{"fingerprint", fp}}), (Json{{"success", true}}));
  // The label is gone after the first delete. The second answers with the same text and details as
  // an unknown key, although the key itself is still stored.
  EXPECT_EQ(call("delete_label", Json{{"fingerprint", fp}}),
            (Json{{"success", false}, {"error", "key not found"}, {"error_details", {{"fingerprint", fp}}}}));
  EXPECT_EQ(call("get_key", Json{{"fingerprint", 7}}),
            (Json{{"success", false}, {"error", "key not found"}, {"error_details", {{"fingerprint", 7}}}}));
}

TEST_F(KeychainServerTest, TypedRequestsThatCannotBeRead) {
  // In turn: the required member missing, one past the uint32 range, below it, a boolean that must
  // not pass as 1, and a good fingerprint beside a text where a boolean belongs. The keyring is
  // empty, so "malformed request" also shows that reading the request comes before the lookup.
  for (const Json& data : {Json::object(), Json{{"fingerprint", 4294967296ull}}, Json{{"fingerprint", -1}},
                           Json{{"fingerprint", true}}, Json{{"fingerprint", 1}, {"include_secrets", "yes"}}}) {
    const Json reply = call("get_key", data);
    EXPECT_EQ(reply["success"], false) << data.dump();
    EXPECT_EQ(reply["error"], "malformed request") << data.dump();
    EXPECT_TRUE(reply["error_details"].contains("message")) << data.dump();
  }
}

TEST_F(KeychainServerTest, DeleteCommands) {
  const std::uint32_t fp = add(sentence(0x61));
  EXPECT_EQ(call("delete_key_by_fingerprint")["error_details"]["message"], "missing fingerprint");
  // The text names a stored key, yet it is not converted to a number; the count after it shows
  // that nothing was deleted.
  EXPECT_EQ(call("delete_key_by_fingerprint", Json{{"fingerprint", std::to_string(fp)}})["error_details"]["message"],
            "invalid fingerprint");
  EXPECT_EQ(Keychain().get_keys().size(), 1u);
  // Deleting a fingerprint that is not stored succeeds, so a repeated delete does no harm.
  EXPECT_EQ(call("delete_key_by_fingerprint", Json{{"fingerprint", 99}}), (Json{{"success", true}}));
  EXPECT_EQ(call("delete_key_by_fingerprint", Json{{"fingerprint", fp}}), (Json{{"success", true}}));
  EXPECT_TRUE(Keychain().get_keys().empty());
  add(sentence(0x62));
  EXPECT_EQ(call("delete_all_keys"), (Json{{"success", true}}));
  EXPECT_TRUE(Keychain().get_keys().empty());
}

TEST_F(KeychainServerTest, PartitionsAndTheBoundedTable) {
  const Keychain& def = server_->default_keychain();
  // Naming the default pair in full gives the default keychain object itself and takes no place in
  // the table.
  EXPECT_EQ(server_->get_keychain_for_request(Json{{"kc_user", def.user()}, {"kc_service", def.service()}}).get(),
            &def);
  EXPECT_EQ(server_->alt_keychain_count(), 0u);
  // The results are held as shared pointers, so the comparisons are between live objects and not
  // between reused addresses.
  const auto a = server_->get_keychain_for_request(Json{{"kc_user", "alice"}, {"kc_service", nullptr}});
  const auto a_again = server_->get_keychain_for_request(Json{{"kc_user", "alice"}, {"kc_service", nullptr}});
  const auto b = server_->get_keychain_for_request(Json{{"kc_user", "bob"}});
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  // A null user is another pair than the default user's text.
  const auto null_user = server_->get_keychain_for_request(Json{{"kc_user", nullptr}});
  EXPECT_NE(null_user.get(), &def);
  // The three pairs are alice with a null service, bob with the default service, and a null user
  // with the default service. The repeated alice request added none.
  EXPECT_EQ(server_->alt_keychain_count(), 3u);
  // Keys land in the named partition only.
  call("add_key", Json{{"mnemonic_or_pk", sentence(0x71)}, {"kc_user", "alice"}, {"kc_service", nullptr}});
  EXPECT_EQ(call("get_keys", Json{{"kc_user", "alice"}, {"kc_service", nullptr}})["keys"].size(), 1u);
  EXPECT_EQ(call("get_keys")["keys"].size(), 0u);
  // Peers cannot grow the table without bound.
  for (int i = 0; i < 200; ++i) server_->get_keychain_for_request(Json{{"kc_user", "u" + std::to_string(i)}});
  // The loop names 200 new users. The least recently used entries go first, so with a limit of 64
  // those left are u136 to u199.
  EXPECT_EQ(server_->alt_keychain_count(), KeychainServer::kMaxAltKeychains);
  EXPECT_EQ(call("get_keys", Json{{"kc_user", 3}})["error"], "'kc_user' must be a text or null");
}

TEST_F(KeychainServerTest, CheckKeysRunsOnlyOnTheDaemonsOwnRoot) {
  std::vector<std::pair<std::filesystem::path, std::string>> calls;
  // Replaces the real key check with one that records its arguments. It holds a reference to the
  // local list, so it has to be removed before the test returns.
  set_check_keys_function([&](const std::filesystem::path& root, Keychain& keychain) {
    calls.emplace_back(root, keychain.user());
  });
  EXPECT_EQ(call("check_keys")["error_details"]["message"], "missing root_path");
  // This folder gets the same configuration file as the daemon's root, so it is refused for being
  // another folder and not for lacking one.
  quorvex::test::TempDir other;
  std::filesystem::create_directories(other.path() / "config");
  std::ofstream(other.path() / "config" / "config.yaml") << "{}\n";
  for (const Json& path : {Json(other.path().string()), Json("relative/root"), Json(7),
                           Json((daemon_root_.path() / "missing").string())})
    EXPECT_EQ(call("check_keys", Json{{"root_path", path}})["error_details"]["message"], "invalid root_path")
        << path.dump();
  // Each path was refused before the check function was reached.
  EXPECT_TRUE(calls.empty());
  // The default partition is checked, whatever the request names.
  EXPECT_EQ(call("check_keys", Json{{"root_path", daemon_root_.path().string()}, {"kc_user", "alice"}}),
            (Json{{"success", true}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, ruvo::util::default_keychain_user());
  set_check_keys_function({});
}

class LockedKeyringTest : public KeychainServerTest {
 protected:
  // The key is stored while the built-in passphrase still applies, then the master passphrase is
  // set, and only then is the cached state dropped. Dropping it earlier would leave the new
  // passphrase cached and the keyring open.
  void SetUp() override {
    KeychainServerTest::SetUp();
    Keychain().add_private_key(sentence(0x81));
    Keychain::set_master_passphrase(std::string(ruvo::util::BUILT_IN_DEFAULT_PASSPHRASE), "a new master secret");
    // Another process: no cached passphrase.
    ruvo::util::KeyringWrapper::cleanup_shared_instance();
    // Made again so that its default keychain is created in the locked state, as in a freshly
    // started daemon.
    server_ = std::make_unique<KeychainServer>(daemon_root_.path());
  }
};

class LockedKeyring : public LockedKeyringTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_F(LockedKeyringTest, AReadThatNeedsThePassphraseFailsInsteadOfPromptingTheConsole) {
  // The console would answer, but the server's process never asks it: a
  // daemon must not stop on its standard input.
  typed_.push_back("a new master secret");
  EXPECT_THROW(Keychain().get_keys(), std::exception);
  // The queued answer would have unlocked the keyring; a count of zero shows that it was not asked
  // for, so the exception came from the replaced console.
  EXPECT_EQ(prompts_, 0);
}

TEST_P(LockedKeyring, EveryCommandAnswersLocked) {
  // Checked first because on an open keyring the empty requests would get other replies.
  ASSERT_TRUE(Keychain::is_keyring_locked());
  // No fingerprint: the lock check comes first.
  EXPECT_EQ(call(GetParam(), Json::object()), (Json{{"success", false}, {"error", "keyring is locked"}}));
}

// The values come from the server's own list, so a command added there is tested here without
// further work.
INSTANTIATE_TEST_SUITE_P(AllCommands, LockedKeyring, ::testing::ValuesIn(keychain_commands));

}  // namespace
}  // namespace ruvo::daemon
