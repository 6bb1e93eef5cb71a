/*
 * Drives the remote keychain proxy over a websocket link against a DaemonDouble that answers from
 * a real KeychainServer, so requests, replies and error mapping are checked end to end. Client and
 * server share one io_context and one process, which lets a test prepare or inspect the keyring
 * directly through a local Keychain. A test body runs as a coroutine until it ends, and captured
 * logs and received texts are examined afterwards. A reply hook can replace the double's answer to
 * a chosen command, which is how false, refused and incomplete replies are produced. The Refusals
 * table needs no link: it calls the error mapping directly.
 */
#include <algorithm>
#include <cctype>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/server/tls_contexts.hpp"
#include "ruvo/util/errors.hpp"
#include "ruvo/util/json_util.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "support/daemon_double/daemon_double.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"

namespace ruvo::daemon {
namespace {

namespace asio = boost::asio;
using quorvex::test::DaemonDouble;
using quorvex::test::DaemonScript;
using ruvo::util::keyring_yaml::to_hex;

// Sixteen equal bytes of entropy give a repeatable sentence, and a different fill gives a
// different key. As the entropy is known beforehand, its hex form can be searched for in the logs
// or put into a false reply.
std::string sentence(std::uint8_t fill) { return ruvo::util::bytes_to_mnemonic(ruvo::Bytes(16, fill)); }

// Derives the expected key straight from the seed, without the keychain, so that a comparison with
// the proxy's result is independent of the code under test.
qvrx_rs::PrivateKey key_of(const std::string& mnemonic) {
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(mnemonic));
}

std::string hex_of(const qvrx_rs::G1Element& key) {
  const auto bytes = key.to_bytes();
  return to_hex(ruvo::ByteView(bytes.data(), bytes.size()));
}

// Turns a failure into "kind|text", so that one comparison checks both the exception type and its
// message. An exception without text leaves the bar at the end, while success gives "(no
// failure)", which contains no bar.
template <class T>
asio::awaitable<std::string> failure_of(asio::awaitable<T> operation) {
  try {
    // An awaitable can only be moved, and awaiting it consumes it.
    co_await std::move(operation);
  } catch (const std::exception& error) {
    co_return std::string(typeid(error).name()) + "|" + error.what();
  }
  co_return std::string("(no failure)");
}

class RemoteKeychain : public ruvo::util::test::SharedKeyringTest {
 protected:
  // The order matters: the server takes the root folder, the double takes the server, and the
  // client configuration is read from the double only after it has started. Each config.yaml
  // stream is a temporary that closes at the end of its statement, so the file is complete before
  // the next step, and the second write replaces the "{}" of the first.
  void SetUp() override {
    SharedKeyringTest::SetUp();
    std::filesystem::create_directories(root_.path() / "config");
    std::ofstream(root_.path() / "config" / "config.yaml") << "{}\n";
    server_ = std::make_shared<KeychainServer>(root_.path());
    double_ = std::make_unique<DaemonDouble>(io_, root_.path(), server_);
    double_->start();
    std::ofstream(root_.path() / "config" / "config.yaml") << double_->client_config().dump() << "\n";
  }
  // Undoes SetUp in reverse: the double goes first, while the keyring support and the io_context
  // it works with are still there.
  void TearDown() override {
    double_.reset();
    SharedKeyringTest::TearDown();
  }

  // A lambda coroutine keeps its captures in the lambda object and not in the coroutine frame. The
  // body passed in therefore has to outlive the whole run, which holds because the caller's
  // temporary lives until this call returns.
  void run(const std::function<asio::awaitable<void>()>& body) {
    quorvex::test::run_to_end(io_, body, std::chrono::seconds(30));
  }

  // Shortens only the pause between reconnect attempts to 50 ms, so outage tests end quickly; the
  // other limits keep their defaults. The result can be a null pointer, which callers that expect
  // a failed connection check for.
  asio::awaitable<std::shared_ptr<KeychainProxy>> connect(std::optional<std::string> user = std::nullopt) {
    DaemonLinkTiming timing;
    timing.reconnect_pause = std::chrono::milliseconds(50);
    co_return co_await connect_to_keychain_and_validate(root_.path(), get_logger("ruvo.daemon.keychain_proxy"), user,
                                                        std::nullopt, timing);
  }

  quorvex::test::LogCapture proxy_log_{"ruvo.daemon.keychain_proxy"};
  quorvex::test::LogCapture server_log_{"ruvo.daemon.keychain_server"};
  quorvex::test::LogCapture client_log_{"ruvo.daemon.client"};
  quorvex::test::TempDir root_;
  // Declared before double_, which is built on it. Members are destroyed in reverse order, so the
  // loop outlives the double even if TearDown has not reset it.
  asio::io_context io_;
  std::shared_ptr<KeychainServer> server_;
  std::unique_ptr<DaemonDouble> double_;
};

// Stores one private and one public-only key through the link, reads them back in several ways,
// then checks the keyring file and the logs.
TEST_F(RemoteKeychain, KeyOperationsGiveTheKeysOfTheLocalKeychain) {
  const std::string farmer = sentence(0x11), pool = sentence(0x12);
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    EXPECT_NE(proxy, nullptr);
    // A gtest ASSERT would use a plain return, which a coroutine does not allow, so the check is
    // an EXPECT followed by co_return.
    if (!proxy) co_return;
    // A copy is moved into the call because farmer is needed again for the comparisons and the log
    // search.
    std::string text = farmer;
    std::optional<std::string> label = "farmer";
    const AddedKey added = co_await proxy->add_key(std::move(text), std::move(label));
    // std::get throws if the variant holds the other alternative, so this also checks that a
    // private key came back.
    EXPECT_EQ(std::get<qvrx_rs::PrivateKey>(added), key_of(farmer));
    const auto public_only = key_of(pool).get_g1();
    text = "0x" + hex_of(public_only);
    // The false marks the text as a public key; the hex is accepted with its "0x" prefix.
    EXPECT_EQ(std::get<qvrx_rs::G1Element>(co_await proxy->add_key(std::move(text), std::nullopt, false)), public_only);

    const std::uint32_t fp = key_of(farmer).get_g1().get_fingerprint();
    EXPECT_EQ(co_await proxy->get_first_private_key(), key_of(farmer));
    EXPECT_EQ(co_await proxy->get_private_key_for_fingerprint(fp), key_of(farmer));
    EXPECT_EQ(co_await proxy->get_public_key_for_fingerprint(public_only.get_fingerprint()), public_only);
    const auto all = co_await proxy->get_all_private_keys();
    // The public-only key has no secret to list, so one of the two stored keys appears here, while
    // get_keys below counts both.
    EXPECT_EQ(all.size(), 1u);
    const auto record = co_await proxy->get_key(fp, true);
    EXPECT_TRUE(record && record->secrets());
    EXPECT_EQ((co_await proxy->get_keys()).size(), 2u);
    // The server answers an unknown fingerprint without details, so the exception text is empty
    // and the expected string ends with the bar. A local proxy puts the fingerprint into the text
    // instead.
    EXPECT_EQ(co_await failure_of(proxy->get_key_for_fingerprint(77, true)),
              std::string(typeid(ruvo::util::KeychainKeyNotFound).name()) + "|");
    // Leaves the farmer key as the single record that the keyring check after the run expects.
    co_await proxy->delete_key_by_fingerprint(public_only.get_fingerprint());
    co_await proxy->close();
  });
  // The keyring file holds what the daemon stored, label included.
  ruvo::util::KeyringWrapper::cleanup_shared_instance();
  const auto keys = ruvo::util::Keychain().get_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].label(), "farmer");
  // No sentence, none of its words and no entropy in any log.
  const std::string word = farmer.substr(0, farmer.find(' '));
  // words_of yields no empty words, so an empty search word would never match and the check below
  // would pass without testing anything.
  ASSERT_FALSE(word.empty());
  // Splits a line into runs of letters so that whole words are compared. A sentence word that
  // merely occurs inside a longer log word, as "act" does in "action", is then not reported.
  const auto words_of = [](const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    // The added space ends the last run of letters; without it a word at the very end of a line
    // would be lost.
    for (const char c : text + " ") {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        current += c;
      } else if (!current.empty()) {
        out.push_back(current);
        current.clear();
      }
    }
    return out;
  };
  std::size_t lines = 0;
  for (const auto* capture : {&proxy_log_, &server_log_, &client_log_})
    for (const auto& line : capture->lines()) {
      ++lines;
      EXPECT_EQ(line.text.find(to_hex(ruvo::Bytes(16, 0x11))), std::string::npos) << line.text;
      EXPECT_EQ(line.text.find(farmer), std::string::npos) << line.text;
      const auto words = words_of(line.text);
      EXPECT_EQ(std::find(words.begin(), words.end(), word), words.end()) << line.text;
    }
  EXPECT_GT(lines, 0u);  // the logs were captured at all
}

// A proxy opened for a user must name that partition in its requests, and the server must store
// the key there.
TEST_F(RemoteKeychain, PartitionsGoInEveryRequest) {
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect("alice");
    std::string text = sentence(0x21);
    co_await proxy->add_key(std::move(text));
    co_await proxy->close();
  });
  // The last text the double received, parsed to see what was really sent and not only what came
  // of it.
  const Json sent = ruvo::util::parse_json(double_->received_texts().back());
  EXPECT_EQ(sent["data"]["kc_user"], "alice");
  EXPECT_TRUE(sent["data"]["kc_service"].is_null());
  // The default partition stays empty while the one of "alice" holds the key, so the server did
  // not fall back to its default keychain.
  EXPECT_TRUE(ruvo::util::Keychain().get_keys().empty());
  EXPECT_EQ(ruvo::util::Keychain("alice").get_keys().size(), 1u);
}

struct LieCase {
  const char* name;
  // Receives the server's honest reply and returns the altered one, so a case states only what is
  // false about it.
  std::function<Json(const Json& honest)> lie;
  // Whether the proxy asks for the private key; for a public key the honest reply carries a null
  // entropy.
  bool private_key;
  std::string expected;  // the failure, or "none" for an empty result
};

// Found by gtest through argument-dependent lookup; it makes a failing case show its name in place
// of a dump of the object's bytes.
void PrintTo(const LieCase& c, std::ostream* out) { *out << c.name; }

class LyingDaemon : public RemoteKeychain, public ::testing::WithParamInterface<LieCase> {};

// Alters the reply to a single command and checks that the proxy either gives no key or fails with
// the expected text.
TEST_P(LyingDaemon, IsNotBelieved) {
  const std::string farmer = sentence(0x31), other = sentence(0x32);
  ruvo::util::Keychain().add_private_key(farmer);
  // The second key is really in the keyring, so the replies that substitute it name an existing
  // key, only not the one asked for.
  ruvo::util::Keychain().add_private_key(other);
  // Returning nullopt leaves a command to the double's normal handling, so connecting still works.
  // For the command under test the hook calls the server itself and passes the honest result
  // through the lie.
  double_->options().reply_hook = [&](const std::string& command, const Json& data) -> std::optional<Json> {
    if (command != "get_key_for_fingerprint") return std::nullopt;
    return GetParam().lie(server_->handle_command(command, data));
  };
  const std::uint32_t fp = key_of(farmer).get_g1().get_fingerprint();
  std::string outcome;
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    try {
      const auto key = co_await proxy->get_key_for_fingerprint(fp, GetParam().private_key);
      outcome = key ? "a key" : "none";
    } catch (const std::exception& error) {
      // A catch handler cannot contain co_await, so the failure is only recorded here and the
      // proxy is closed after the handler.
      outcome = error.what();
    }
    co_await proxy->close();
  });
  // Compares just the beginning, because a message may go on with details such as a fingerprint.
  // substr stops at the end of a shorter outcome, so that case fails the comparison without
  // throwing.
  EXPECT_EQ(outcome.substr(0, GetParam().expected.size()), GetParam().expected) << outcome;
}

// The public key and entropy of the fill 0x32, the same second key that the test stores.
const std::string kOtherPk = [] { return hex_of(key_of(sentence(0x32)).get_g1()); }();
const std::string kOtherEntropy = to_hex(ruvo::Bytes(16, 0x32));

// The expected outcome depends on what disagrees. With the asked pk and entropy of fill 0x32, the
// key derived from the entropy does not fit the pk, and the result is empty. With pk and entropy
// both of fill 0x32, the pair is consistent but has the wrong fingerprint, and the proxy throws. A
// pk that differs only in letter case also gives an empty result.
INSTANTIATE_TEST_SUITE_P(
    Lies, LyingDaemon,
    ::testing::Values(
        LieCase{"mismatched_entropy", [](Json r) { r["entropy"] = kOtherEntropy; return r; }, true, "none"},
        LieCase{"another_key", [](Json r) { r["pk"] = kOtherPk; r["entropy"] = kOtherEntropy; return r; }, true,
                "Key of fingerprint"},
        LieCase{"another_public_key", [](Json r) { r["pk"] = kOtherPk; return r; }, false, "Key of fingerprint"},
        LieCase{"upper_case_pk",
                [](Json r) {
                  std::string pk = r["pk"];
                  // The cast keeps the argument in the range toupper is defined for, even where
                  // char is signed.
                  for (char& c : pk) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  r["pk"] = pk;
                  return r;
                },
                true, "none"},
        LieCase{"refusal_without_error", [](Json) { return Json{{"success", false}}; }, true,
                "get_key_for_fingerprint failed without an error"},
        LieCase{"missing_entropy", [](Json r) { r.erase("entropy"); return r; }, true, "Missing pk and/or ent in"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  Json data;
  std::string expected;  // exception kind (typeid name) | text
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.data.dump(); }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

// Wraps the reply data in a message as the link would deliver it and calls the static mapping, so
// no daemon or keyring is involved. "(none)" stands for a call that returns without throwing.
TEST_P(Refusals, MapToKeychainExceptions) {
  std::string outcome = "(none)";
  try {
    KeychainProxy::handle_error(Json{{"command", "get_keys"}, {"data", GetParam().data}});
  } catch (const std::exception& error) {
    outcome = std::string(typeid(error).name()) + "|" + error.what();
  }
  EXPECT_EQ(outcome, GetParam().expected) << GetParam().data.dump();
}

// The reference to the base class makes typeid report the dynamic type. The names depend on the
// compiler, so they are computed at run time and not written out.
std::string kind_of(const std::exception& e) { return typeid(e).name(); }

// Known error texts map to their own exception types with an empty text, and a malformed request
// also carries the message from its details. An unknown text becomes a RuntimeError. It is
// prefixed by the command only when the reply data holds one: the outer "command" is not used, as
// the plain "odd" case shows. An empty, null or absent error does not throw even though success is
// false.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{Json{{"success", false}, {"error", "keyring is locked"}},
                    kind_of(ruvo::util::KeychainIsLocked()) + "|"},
        RefusalCase{Json{{"success", false}, {"error", "no keys present"}}, kind_of(ruvo::util::KeychainIsEmpty()) + "|"},
        RefusalCase{Json{{"success", false}, {"error", "key not found"}}, kind_of(ruvo::util::KeychainKeyNotFound()) + "|"},
        RefusalCase{Json{{"success", false}, {"error", "malformed request"}},
                    kind_of(ruvo::util::KeychainMalformedRequest()) + "|"},
        RefusalCase{Json{{"success", false}, {"error", "malformed request"}, {"error_details", {{"message", "m"}}}},
                    kind_of(ruvo::util::KeychainMalformedRequest()) + "|m"},
        RefusalCase{Json{{"success", false}, {"error", "odd"}, {"command", "get_keys"}},
                    kind_of(ruvo::RuntimeError("")) + "|get_keys failed with error: odd"},
        RefusalCase{Json{{"success", false}, {"error", "odd"}}, kind_of(ruvo::RuntimeError("")) + "|odd"},
        RefusalCase{Json{{"success", false}, {"error", ""}}, "(none)"},
        RefusalCase{Json{{"success", false}, {"error", nullptr}}, "(none)"},
        RefusalCase{Json{{"success", false}}, "(none)"}));

// The hook answers in the shape that KeychainServer::add_key uses for an unknown word, so the
// server never sees the request and the sentence itself can be a valid one. The proxy must carry
// the word over into its exception.
TEST_F(RemoteKeychain, AddKeyWithAWordOutsideTheListIsAKeyLookupError) {
  double_->options().reply_hook = [](const std::string& command, const Json&) -> std::optional<Json> {
    if (command != "add_key") return std::nullopt;
    return Json{{"success", false}, {"error", "key error"}, {"error_details", {{"word", "zzzz"}}}};
  };
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    std::string text = sentence(0x41);
    try {
      co_await proxy->add_key(std::move(text));
      ADD_FAILURE() << "no failure";
    } catch (const KeyLookupError& error) {
      EXPECT_EQ(error.word(), "zzzz");
    }
    co_await proxy->close();
  });
}

// Cuts the link from the daemon's side and checks that the proxy reconnects by itself and serves a
// waiting request.
TEST_F(RemoteKeychain, RequestsDuringAnOutageWaitForTheReconnect) {
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await connect();
    co_await double_->close_links();
    // The proxy learns of the closed link only when its own loop runs. Without this wait get_keys
    // could go out on the old link, and the test would not cover a request made during an outage.
    auto outage = [&] { return !proxy->connected(); };
    EXPECT_TRUE(co_await quorvex::test::eventually(outage, std::chrono::seconds(5)));
    // A request during the outage waits for the loop to reconnect, then succeeds.
    const auto keys = co_await proxy->get_keys();
    EXPECT_TRUE(keys.empty());
    // One session from the first connect and one from the reconnect.
    EXPECT_EQ(double_->sessions(), 2);
    co_await proxy->close();
  });
  EXPECT_GE(proxy_log_.count("Close signal received from keychain, we probably timed out."), 1u);
  // The match stops before the port number, which the test does not fix.
  EXPECT_GE(proxy_log_.count("Reconnecting to keychain at wss://127.0.0.1:"), 1u);
}

// With the double stopped, connecting must give up after its limit and return null instead of
// throwing.
TEST_F(RemoteKeychain, NoDaemonGivesNoneWithinTheConnectLimit) {
  double_->stop();
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    DaemonLinkTiming timing;
    // Two short limits let several attempts fit into half a second.
    timing.connect_timeout = std::chrono::milliseconds(500);
    timing.reconnect_pause = std::chrono::milliseconds(50);
    auto proxy = co_await connect_to_keychain_and_validate(root_.path(), get_logger("ruvo.daemon.keychain_proxy"),
                                                           std::nullopt, std::nullopt, timing);
    EXPECT_EQ(proxy, nullptr);
  });
  // Compares the whole captured output, so nothing else may be printed during the run. The
  // sentence is fixed text and says 30 seconds although the limit here is 500 ms.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Keychain(daemon) not started yet: Could not reconnect to keychain service in 30 seconds.\n");
  EXPECT_GE(proxy_log_.count("Can not connect to keychain at"), 1u);
}

// The hook reports success for the ping but sends no pong value, which must not count as a working
// keychain.
TEST_F(RemoteKeychain, APingWithoutPongGivesNoneAndStopsTheLoop) {
  double_->options().reply_hook = [](const std::string& command, const Json&) -> std::optional<Json> {
    if (command == "ping") return Json{{"success", true}};
    return std::nullopt;
  };
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await connect(), nullptr);
    const auto reconnects = proxy_log_.count("Reconnecting");
    // Six times the 50 ms reconnect pause, long enough for a loop that was still running to log
    // another attempt.
    co_await quorvex::test::pause(std::chrono::milliseconds(300));
    EXPECT_EQ(proxy_log_.count("Reconnecting"), reconnects);  // closed: no loop left behind
  });
  // The link was opened once for the ping and not again after the proxy had been closed.
  EXPECT_EQ(double_->sessions(), 1);
}

}  // namespace
}  // namespace ruvo::daemon
