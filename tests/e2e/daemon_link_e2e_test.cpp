// The daemon link across processes: the daemon double runs as a program of
// its own (its keychain server over a real keyring file, mutual TLS on
// loopback); this test program is the service side, with the keychain proxy
// and plot-key resolution. Every keychain command goes through it, with the
// keyring locked and unlocked by a master passphrase, and each refusal the
// server or a failing daemon gives reaches the caller as its own failure.

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/plotting/plot_keys_resolver.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
using quorvex::test::ChildProcess;
using ruvo::daemon::Json;
using ruvo::daemon::KeychainProxy;
using ruvo::util::keyring_yaml::to_hex;

// The locked-keyring test sets this on the file and keeps it from the daemon; the serving test
// hands it over with --passphrase.
constexpr const char* kMasterPassphrase = "a master passphrase";

// One byte stands for a whole test key: 0x61 gives 24 bytes of 0x61, written in hex as "61"
// repeated 24 times, which is the text TearDown searches for.
ruvo::Bytes entropy_of(std::uint8_t fill) { return ruvo::Bytes(24, fill); }
std::string sentence(std::uint8_t fill) { return ruvo::util::bytes_to_mnemonic(entropy_of(fill)); }

// Derives the key in this process, from fill to entropy to sentence to seed to key. The result
// depends on nothing the daemon says, so it can serve as the expected value for its replies.
qvrx_rs::PrivateKey key_of(std::uint8_t fill) {
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(sentence(fill)));
}

std::uint32_t fingerprint_of(std::uint8_t fill) { return key_of(fill).get_g1().get_fingerprint(); }

std::string public_hex(std::uint8_t fill) {
  // The bytes need a named local because the view is built from a pointer and a length and must
  // not outlive them.
  const auto bytes = key_of(fill).get_g1().to_bytes();
  return to_hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

// "Kind: text" of a failure, the kinds a caller tells apart.
std::string outcome_of(std::exception_ptr failure) {
  using namespace ruvo::util;
  // Handlers are tried from top to bottom, so the specific kinds have to stay above RuntimeError
  // and std::exception; a general handler placed first would take every kind derived from it.
  try {
    std::rethrow_exception(failure);
  } catch (const ruvo::daemon::KeyLookupError& e) {
    // Uses the offending word instead of what(), so a reply naming "zzzz" becomes "KeyLookupError:
    // zzzz".
    return std::string("KeyLookupError: ") + e.word();
  } catch (const KeychainIsLocked& e) {
    return std::string("KeychainIsLocked: ") + e.what();
  } catch (const KeychainIsEmpty& e) {
    return std::string("KeychainIsEmpty: ") + e.what();
  } catch (const KeychainKeyNotFound& e) {
    return std::string("KeychainKeyNotFound: ") + e.what();
  } catch (const KeychainMalformedRequest& e) {
    return std::string("KeychainMalformedRequest: ") + e.what();
  } catch (const KeychainMalformedResponse& e) {
    return std::string("KeychainMalformedResponse: ") + e.what();
  } catch (const ruvo::RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Awaits the operation and turns its end into text that can be compared. The value it yields is
// dropped, and an exception not derived from std::exception passes through outcome_of and leaves
// this coroutine as well.
template <class T>
asio::awaitable<std::string> outcome(asio::awaitable<T> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    co_return outcome_of(std::current_exception());
  }
  // No expected text in the refusal tests begins with this word, so an operation that wrongly goes
  // through fails the comparison.
  co_return std::string("success");
}

// Joins the two processes for a test: launch starts the child over root_ and the base's
// keys_root_, connect yields a proxy to it, and run drives the coroutine on io_. The keyring file
// is shared, so a test can prepare it before launch and read it again afterwards.
class DaemonLinkE2E : public ruvo::util::test::SharedKeyringTest {
 protected:
  // Starts the daemon double over this test's keyring and waits until it
  // listens.
  void launch(std::vector<std::string> extra_args = {}) {
    ChildProcess::Spec spec;
    spec.program = QUORVEX_DAEMON_DOUBLE_PATH;
    spec.args = {"--root", root_.path().string(), "--keys-root", keys_root_.path().string()};
    // Extra arguments follow the two roots; the tests use them for --passphrase and for canned
    // --reply answers.
    spec.args.insert(spec.args.end(), extra_args.begin(), extra_args.end());
    spec.output_folder = output_.path();
    daemon_ = std::make_unique<ChildProcess>(spec);
    // The child's "port " text on standard output is the ready signal. The wait also ends when the
    // child exits or 30 seconds pass, so the check after the loop looks for the text again and
    // shows the child's standard error if it is missing.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon_->standard_output().find("port ") == std::string::npos && daemon_->running() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(daemon_->standard_output().find("port "), std::string::npos) << daemon_->standard_error();
  }

  // Leaves daemon_ in place after the exit, because its captured output is still read afterwards.
  // A test may call this itself, and TearDown then calls it a second time.
  void stop_daemon() {
    if (!daemon_) return;
    daemon_->send_signal(SIGTERM);
    EXPECT_TRUE(daemon_->wait_for_exit(std::chrono::seconds(10)));
  }

  void TearDown() override {
    // The child has to end before the search, so that what it writes while shutting down is
    // searched too.
    stop_daemon();
    // No sentence and no entropy of this test's keys in anything either
    // process wrote, its DEBUG records included.
    for (const std::uint8_t fill : secret_fills_) {
      const std::string entropy = to_hex(entropy_of(fill));
      // Takes the sentence up to the first space at or after position 20: several whole words,
      // enough not to match ordinary log text by chance, while still catching a record that cuts
      // the sentence short.
      const std::string words = sentence(fill).substr(0, sentence(fill).find(' ', 20));
      for (const std::string& text : all_output()) {
        EXPECT_EQ(text.find(entropy), std::string::npos) << text;
        EXPECT_EQ(text.find(words), std::string::npos) << text;
      }
    }
    SharedKeyringTest::TearDown();
  }

  // The body must stay alive until its coroutine ends, since the captures of a coroutine lambda
  // live in the lambda object and not in the coroutine frame. After 60 seconds the run is given
  // up, which also bounds a command that would hang.
  void run(const std::function<asio::awaitable<void>()>& body) {
    quorvex::test::run_to_end(io_, body, std::chrono::seconds(60));
  }

  asio::awaitable<std::shared_ptr<KeychainProxy>> connect() {
    auto proxy = co_await ruvo::daemon::connect_to_keychain_and_validate(root_.path(),
                                                                        ruvo::get_logger("ruvo.daemon.keychain_proxy"));
    // Throwing here ends the body at once, so callers can dereference the proxy without a check of
    // their own. The test that expects no proxy calls the connecting function directly.
    if (!proxy) throw std::runtime_error("no keychain proxy");
    co_return proxy;
  }

  // A command the proxy has no operation for, as a raw request; the reply's data.
  // (Arguments are named values: g++ 12 destroys temporaries made inside a
  // co_await expression twice.)
  // The reply's data as a plain JSON value (its members compare unordered).
  static asio::awaitable<nlohmann::json> raw(KeychainProxy& proxy, const char* command, Json data) {
    // A refusal comes back as ordinary data with "success" false and is not thrown, which lets the
    // locked-keyring test compare the complete reply.
    auto request = proxy.format_request(command, std::move(data));
    const Json reply = co_await proxy.get(request);
    co_return nlohmann::json::parse(reply.at("data").dump());
  }

  // The keys as this process reads the daemon's keyring file.
  std::vector<ruvo::util::KeyData> keys_in_file(bool include_secrets = false) {
    // The shared wrapper is dropped first so that the file is opened anew; otherwise this process
    // could answer from a keyring it loaded before the daemon changed the file. The root path is
    // then set again for the new instance.
    ruvo::util::KeyringWrapper::cleanup_shared_instance();
    ruvo::util::KeyringWrapper::set_keys_root_path(keys_root_.path());
    return ruvo::util::Keychain().get_keys(include_secrets);
  }

  // Every text either process logged or printed.
  std::vector<std::string> all_output() const {
    std::vector<std::string> out;
    // Without a started daemon only the log captures of this process are returned.
    if (daemon_) out = {daemon_->standard_output(), daemon_->standard_error()};
    for (const auto* capture : {&proxy_log_, &client_log_, &plotting_log_})
      for (const auto& line : capture->lines()) out.push_back(line.text);
    return out;
  }

  // The captures are members, so they record from before the test body until after TearDown has
  // searched them. A logger of this process that is not captured here escapes that search.
  quorvex::test::LogCapture proxy_log_{"ruvo.daemon.keychain_proxy"};
  quorvex::test::LogCapture client_log_{"ruvo.daemon.client"};
  quorvex::test::LogCapture plotting_log_{"ruvo.plotting.create_plots"};
  // The daemon's --root and the folder the proxy connects with, which must be the same one;
  // check_keys refuses another. The keyring itself lies under keys_root_.
  quorvex::test::TempDir root_;
  quorvex::test::TempDir output_;
  asio::io_context io_;
  // Declared after the folders and therefore destroyed before them, so the child's object is gone
  // before its root and output folders are.
  std::unique_ptr<ChildProcess> daemon_;
  // The keys whose secrets TearDown looks for; a key not listed is not searched for. A test sets
  // this before launch, so that the check also covers a test that stops early.
  std::vector<std::uint8_t> secret_fills_;
};

TEST_F(DaemonLinkE2E, KeysAddedThroughTheDaemonResolveLikeLocalKeys) {
  secret_fills_ = {0x61};
  launch();
  const qvrx_rs::PrivateKey local = key_of(0x61);
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    std::string text = sentence(0x61);
    std::optional<std::string> label = "farm key";
    // add_key returns a variant; std::get throws if it holds a public key instead of the private
    // one expected for a sentence.
    EXPECT_EQ(std::get<qvrx_rs::PrivateKey>(co_await proxy->add_key(std::move(text), std::move(label))), local);
    EXPECT_EQ(co_await proxy->get_private_key_for_fingerprint(fingerprint_of(0x61)), local);
    co_await proxy->close();

    // Plot-key resolution through the daemon gives the keys derived here.
    ruvo::plotting::PlotKeysResolver resolver(std::nullopt, std::nullopt, std::nullopt, std::nullopt, root_.path(),
                                              ruvo::get_logger("ruvo.plotting.create_plots"), true);
    // The resolver is given no keys, so the farmer key has to come from the keychain. Only one key
    // is stored there, which makes the locally derived farmer key the single right answer.
    const auto keys = co_await resolver.resolve();
    EXPECT_EQ(keys.farmer_public_key, ruvo::wallet::master_sk_to_farmer_sk(local).get_g1());
  });
  const auto stored = keys_in_file();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].label(), "farm key");
}

TEST_F(DaemonLinkE2E, EveryKeychainCommandThroughTheDaemon) {
  secret_fills_ = {0x51, 0x52};
  launch();
  // The keys are added in this order, so they take slots 0, 1 and 2, and the index checks below
  // rely on that. Only the public half of 0x53 is ever sent, hence it is absent from
  // secret_fills_.
  const std::uint32_t fp_a = fingerprint_of(0x51), fp_b = fingerprint_of(0x52), fp_p = fingerprint_of(0x53);
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    // Three keys: two private ones (one by each add command), one public-only.
    std::string text = sentence(0x51);
    std::optional<std::string> label = "farmer";
    EXPECT_EQ(std::get<qvrx_rs::PrivateKey>(co_await proxy->add_key(std::move(text), std::move(label))), key_of(0x51));
    Json data{{"mnemonic", sentence(0x52)}};
    // The raw command answers with the fingerprint, while the proxy's add_key returns the key
    // itself.
    const nlohmann::json added{{"success", true}, {"fingerprint", fp_b}};
    EXPECT_EQ(co_await raw(*proxy, "add_private_key", std::move(data)), added);
    // The final false marks the text as a public key, so the variant must hold a G1Element this
    // time.
    text = "0x" + public_hex(0x53);
    EXPECT_EQ(std::get<qvrx_rs::G1Element>(co_await proxy->add_key(std::move(text), std::nullopt, false)),
              key_of(0x53).get_g1());

    // Listings in slot order; secrets only where asked for and stored.
    auto keys = co_await proxy->get_keys();
    EXPECT_EQ(keys.size(), 3u);
    // ASSERT macros contain a plain return, which a coroutine does not allow. Sizes are therefore
    // checked with EXPECT and guarded by an if, so that a short list fails the test without being
    // indexed out of range.
    if (keys.size() == 3) {
      EXPECT_EQ(keys[0].fingerprint().value(), fp_a);
      EXPECT_EQ(keys[0].label(), "farmer");
      EXPECT_EQ(keys[2].fingerprint().value(), fp_p);
      for (const auto& key : keys) EXPECT_FALSE(key.secrets());
    }
    keys = co_await proxy->get_keys(true);
    EXPECT_EQ(keys.size(), 3u);
    if (keys.size() == 3) {
      EXPECT_TRUE(keys[0].secrets() && keys[1].secrets());
      // Asking for secrets does not produce any for a key stored as public only.
      EXPECT_FALSE(keys[2].secrets());
    }
    const auto record = co_await proxy->get_key(fp_a, true);
    EXPECT_TRUE(record && record->secrets() && record->entropy() == entropy_of(0x51));
    const auto private_keys = co_await proxy->get_all_private_keys();
    // Two of the three keys: the public-only one is left out. Each pair holds the private key and
    // its entropy.
    EXPECT_EQ(private_keys.size(), 2u);
    if (private_keys.size() == 2) {
      EXPECT_EQ(private_keys[0].first, key_of(0x51));
      EXPECT_EQ(private_keys[1].second, entropy_of(0x52));
    }
    EXPECT_EQ(co_await proxy->get_first_private_key(), key_of(0x51));
    EXPECT_EQ(co_await proxy->get_private_key_for_fingerprint(fp_b), key_of(0x52));
    EXPECT_EQ(co_await proxy->get_public_key_for_fingerprint(fp_p), key_of(0x53).get_g1());
    // Without a fingerprint the key in the first slot answers, here 0x51.
    EXPECT_EQ(co_await proxy->get_public_key_for_fingerprint(std::nullopt), key_of(0x51).get_g1());

    // The public forms carry three members per key and no secrets.
    data = Json{{"fingerprint", fp_a}};
    nlohmann::json reply = co_await raw(*proxy, "get_public_key", std::move(data));
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["key"].size(), 3u);
    EXPECT_EQ(reply["key"]["label"], "farmer");
    data = Json::object();
    reply = co_await raw(*proxy, "get_public_keys", std::move(data));
    EXPECT_EQ(reply["keys"].size(), 3u);
    // An exact count of members fails as soon as a listing gains another one, such as the entropy.
    for (const auto& key : reply["keys"]) EXPECT_EQ(key.size(), 3u) << key.dump();

    // Labels.
    data = Json{{"fingerprint", fp_b}, {"label", "pool"}};
    const nlohmann::json done{{"success", true}};
    EXPECT_EQ(co_await raw(*proxy, "set_label", std::move(data)), done);
    data = Json{{"fingerprint", fp_a}};
    EXPECT_EQ(co_await raw(*proxy, "delete_label", std::move(data)), done);
    // Reads the file instead of asking the daemon, which shows that both label changes were saved
    // and not just held in its memory.
    keys = keys_in_file();
    EXPECT_EQ(keys.size(), 3u);
    if (keys.size() == 3) {
      EXPECT_EQ(keys[0].label(), std::nullopt);
      EXPECT_EQ(keys[1].label(), "pool");
    }

    // The first-run key check runs on the daemon's own root.
    co_await proxy->check_keys(root_.path());

    co_await proxy->delete_key_by_fingerprint(fp_p);
    EXPECT_EQ(keys_in_file().size(), 2u);
    co_await proxy->delete_all_keys();
    EXPECT_TRUE(keys_in_file().empty());
    co_await proxy->close();
  });
  // Stopping the child first makes sure its whole output is there before the check_keys line is
  // looked for.
  stop_daemon();
  EXPECT_NE(daemon_->standard_output().find("check_keys " + root_.path().string() + " " +
                                            ruvo::util::default_keychain_user() + "\n"),
            std::string::npos)
      << daemon_->standard_output();
}

TEST_F(DaemonLinkE2E, ALockedKeyringRefusesEveryCommandAndNothingWaitsForAPrompt) {
  secret_fills_ = {0x71, 0x72};
  ruvo::util::Keychain().add_private_key(sentence(0x71));
  // The key is stored under the built-in passphrase first, and the file is then moved to the
  // master passphrase. Both steps come before launch, so the daemon meets a file it cannot open.
  ruvo::util::Keychain::set_master_passphrase(std::string(ruvo::util::BUILT_IN_DEFAULT_PASSPHRASE), kMasterPassphrase);
  launch();  // the daemon does not know the passphrase
  using Operation = std::function<asio::awaitable<void>(KeychainProxy&)>;
  // One entry for each proxy operation under test. Each drops its result, since only the kind of
  // failure matters here.
  const std::vector<std::pair<const char*, Operation>> operations = {
      {"add_key", [](KeychainProxy& p) -> asio::awaitable<void> { std::string s = sentence(0x72); co_await p.add_key(std::move(s)); }},
      {"check_keys", [this](KeychainProxy& p) -> asio::awaitable<void> { co_await p.check_keys(root_.path()); }},
      {"delete_all_keys", [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.delete_all_keys(); }},
      {"delete_key_by_fingerprint",
       [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.delete_key_by_fingerprint(fingerprint_of(0x71)); }},
      {"get_all_private_keys", [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_all_private_keys(); }},
      {"get_first_private_key", [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_first_private_key(); }},
      {"get_key_for_fingerprint",
       [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key_for_fingerprint(std::nullopt); }},
      {"get_key", [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key(fingerprint_of(0x71)); }},
      {"get_keys", [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_keys(true); }},
  };
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    for (const auto& [name, operation] : operations) {
      auto attempt = operation(*proxy);
      // Nothing follows the colon because the failure carries an empty text. A daemon waiting for
      // a prompt would not answer at all and would run into the time limit of run.
      EXPECT_EQ(co_await outcome(std::move(attempt)), "KeychainIsLocked: ") << name;
    }
    // The commands the proxy has no operation for, without their members:
    // the lock check comes first.
    const nlohmann::json locked{{"success", false}, {"error", "keyring is locked"}};
    for (const char* command : {"add_private_key", "get_public_key", "get_public_keys", "set_label", "delete_label"}) {
      // The empty arguments show the order of checks: if the members were looked at first, the
      // error would be about a missing one and not "keyring is locked".
      Json nothing = Json::object();
      EXPECT_EQ(co_await raw(*proxy, command, std::move(nothing)), locked) << command;
    }
    co_await proxy->close();
  });
  // Nothing changed in the file: it still opens with the master passphrase only.
  ruvo::util::KeyringWrapper::cleanup_shared_instance();
  ruvo::util::KeyringWrapper::set_keys_root_path(keys_root_.path());
  // The new wrapper has no cached passphrase, so being locked shows that the file did not fall
  // back to the built-in one. The passphrase has to be cached before the keys can be read below.
  EXPECT_TRUE(ruvo::util::Keychain::is_keyring_locked());
  ruvo::util::Keychain::set_cached_master_passphrase(std::string(kMasterPassphrase));
  const auto keys = ruvo::util::Keychain().get_keys();
  // Exactly the first key is left: the refused add_key stored nothing, and the refused deletions
  // removed nothing.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].fingerprint().value(), fingerprint_of(0x71));
}

TEST_F(DaemonLinkE2E, ADaemonHoldingTheMasterPassphraseServesTheKeyring) {
  secret_fills_ = {0x81, 0x82};
  ruvo::util::Keychain().add_private_key(sentence(0x81));
  ruvo::util::Keychain::set_master_passphrase(std::string(ruvo::util::BUILT_IN_DEFAULT_PASSPHRASE), kMasterPassphrase);
  launch({"--passphrase", kMasterPassphrase});
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    std::string text = sentence(0x82);
    // Adding a key makes the daemon write the file again, which is what the checks after the run
    // are about.
    co_await proxy->add_key(std::move(text));
    const auto keys = co_await proxy->get_all_private_keys();
    EXPECT_EQ(keys.size(), 2u);
    co_await proxy->close();
  });
  // The daemon wrote the file under the same master passphrase.
  ruvo::util::KeyringWrapper::cleanup_shared_instance();
  ruvo::util::KeyringWrapper::set_keys_root_path(keys_root_.path());
  // Had the daemon saved the file under the built-in passphrase, it would open here without the
  // master one.
  ASSERT_TRUE(ruvo::util::Keychain::is_keyring_locked());
  ruvo::util::Keychain::set_cached_master_passphrase(std::string(kMasterPassphrase));
  EXPECT_FALSE(ruvo::util::Keychain::is_keyring_locked());
  const auto keys = ruvo::util::Keychain().get_keys(true);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].entropy(), entropy_of(0x82));
}

// ---- Refusals: what the server (or a daemon failing on purpose) answers, as
// the caller sees it.

struct RefusalCase {
  // Also becomes the suffix of the test's name, so it must be unique and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<std::uint8_t> stored;            // private keys in the keyring before the daemon starts
  std::vector<std::string> daemon_args;        // e.g. canned replies
  std::function<asio::awaitable<void>(KeychainProxy&)> operation;
  std::string expected;                        // "Kind: text"; a trailing "*" matches any rest
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RefusalCase; without it a failing case would be printed as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class DaemonRefusal : public DaemonLinkE2E, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DaemonRefusal, ReachesTheCallerAsItsOwnFailure) {
  const RefusalCase& c = GetParam();
  secret_fills_ = c.stored;
  // The keys go into the file before the daemon starts, so it finds them there and no add command
  // is needed.
  for (const std::uint8_t fill : c.stored) ruvo::util::Keychain().add_private_key(sentence(fill));
  launch(c.daemon_args);
  std::string got;
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    auto attempt = c.operation(*proxy);
    got = co_await outcome(std::move(attempt));
    co_await proxy->close();
  });
  // With "RuntimeError: *" the star is dropped and the first 14 characters are compared. A shorter
  // result is no problem for substr; it simply differs.
  if (!c.expected.empty() && c.expected.back() == '*')
    EXPECT_EQ(got.substr(0, c.expected.size() - 1), c.expected.substr(0, c.expected.size() - 1)) << got;
  else
    EXPECT_EQ(got, c.expected);
}

// Public key and entropy both belong to 0x92, so the reply is consistent in itself. Only a
// comparison with the fingerprint asked for, that of 0x91, can reject it.
const std::string kOtherKeyReply = [] {
  return Json{{"success", true}, {"pk", public_hex(0x92)}, {"entropy", to_hex(entropy_of(0x92))}}.dump();
}();

// The same idea for get_key: a complete, well-formed record, but of the key 0x92.
const std::string kOtherRecordReply = [] {
  return Json{{"success", true}, {"key", ruvo::util::KeyData::from_entropy(entropy_of(0x92)).to_json_dict()}}.dump();
}();

// Cases without --reply test the server's own answers; the others replace the reply to one
// command, given as command=JSON. An empty keyring and a stored key that does not match are kept
// apart, since they lead to KeychainIsEmpty and KeychainKeyNotFound.
INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonRefusal,
    ::testing::Values(
        RefusalCase{"no_keys_for_the_first_private_key", {}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_first_private_key(); },
                    "KeychainIsEmpty: "},
        RefusalCase{"no_keys_for_a_fingerprint", {}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key_for_fingerprint(std::nullopt); },
                    "KeychainIsEmpty: "},
        RefusalCase{"unknown_fingerprint", {0x91}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key_for_fingerprint(12345); },
                    "KeychainKeyNotFound: "},
        RefusalCase{"unknown_fingerprint_of_a_record", {0x91}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key(12345); },
                    "KeychainKeyNotFound: "},
        RefusalCase{"check_of_a_root_not_the_daemons", {}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> {
                      // Any folder other than the daemon's --root would do; the daemon's root is a
                      // temporary folder of this test.
                      std::filesystem::path elsewhere = "/tmp";
                      co_await p.check_keys(std::move(elsewhere));
                    },
                    "KeychainMalformedRequest: invalid root_path"},
        RefusalCase{"the_same_key_twice", {0x91}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> {
                      // This key is already in the file when the daemon starts, so a single
                      // add_key is enough to make a duplicate.
                      std::string s = sentence(0x91);
                      co_await p.add_key(std::move(s));
                    },
                    "RuntimeError: add_key failed with error: *"},
        RefusalCase{"a_word_outside_the_list", {}, {},
                    [](KeychainProxy& p) -> asio::awaitable<void> {
                      std::string s = sentence(0x93);
                      // The position of the first space is the length of the first word, so just
                      // that word is exchanged and the number of words stays the same.
                      s.replace(0, s.find(' '), "zzzzqq");
                      co_await p.add_key(std::move(s));
                    },
                    "RuntimeError: *"},
        RefusalCase{"key_error_naming_the_word",
                    {},
                    {"--reply", R"(add_key={"success": false, "error": "key error", "error_details": {"word": "zzzz"}})"},
                    [](KeychainProxy& p) -> asio::awaitable<void> {
                      // The sentence itself is valid; the refusal comes from the canned reply,
                      // whose error_details supply the word.
                      std::string s = sentence(0x94);
                      co_await p.add_key(std::move(s));
                    },
                    "KeyLookupError: zzzz"},
        RefusalCase{"refusal_without_an_error_text", {0x91}, {"--reply", R"(get_keys={"success": false})"},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_keys(); },
                    "KeychainMalformedResponse: get_keys failed without an error"},
        RefusalCase{"unknown_error_text", {}, {"--reply", R"(delete_all_keys={"success": false, "error": "disk full"})"},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.delete_all_keys(); },
                    "RuntimeError: disk full"},
        RefusalCase{"another_key_for_the_fingerprint", {0x91}, {"--reply", "get_key_for_fingerprint=" + kOtherKeyReply},
                    [](KeychainProxy& p) -> asio::awaitable<void> {
                      // The key stored is 0x91, but the canned reply carries 0x92, so the proxy
                      // has to notice the mismatch.
                      co_await p.get_key_for_fingerprint(fingerprint_of(0x91));
                    },
                    "KeychainMalformedResponse: Key of fingerprint *"},
        RefusalCase{"another_record_for_the_fingerprint", {0x91}, {"--reply", "get_key=" + kOtherRecordReply},
                    [](KeychainProxy& p) -> asio::awaitable<void> { co_await p.get_key(fingerprint_of(0x91), true); },
                    "KeychainMalformedResponse: Key of another fingerprint *"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonLinkE2E, ADaemonThatGoesAwayGivesNoProxy) {
  launch();
  stop_daemon();
  // The capture has to begin before the run, because the message is printed while connecting.
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    ruvo::daemon::DaemonLinkTiming timing;
    // Shortens the wait for a daemon that is already gone. The expected message below names 30
    // seconds all the same.
    timing.connect_timeout = std::chrono::milliseconds(1000);
    auto proxy = co_await ruvo::daemon::connect_to_keychain_and_validate(
        root_.path(), ruvo::get_logger("ruvo.daemon.keychain_proxy"), std::nullopt, std::nullopt, timing);
    EXPECT_EQ(proxy, nullptr);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Keychain(daemon) not started yet: Could not reconnect to keychain service in 30 seconds.\n");
}

}  // namespace
