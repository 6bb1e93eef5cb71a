// The daemon link across processes: the daemon double runs as a program of
// its own (its keychain server over a real keyring file); this test program
// is the service side, with the keychain proxy and plot-key resolution.

#include <csignal>
#include <thread>
#include <regex>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/plotting/plot_keys_resolver.hpp"
#include "ruvo/wallet/derive_keys.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/keyring_yaml.hpp"
#include "support/io_test_loop.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace {

namespace asio = boost::asio;
using quorvex::test::ChildProcess;

std::string sentence(std::uint8_t fill) { return ruvo::util::bytes_to_mnemonic(ruvo::Bytes(24, fill)); }

class DaemonLinkE2E : public ruvo::util::test::SharedKeyringTest {
 protected:
  void SetUp() override {
    SharedKeyringTest::SetUp();
    ChildProcess::Spec spec;
    spec.program = QUORVEX_DAEMON_DOUBLE_PATH;
    spec.args = {"--root", root_.path().string(), "--keys-root", keys_root_.path().string()};
    spec.output_folder = output_.path();
    daemon_ = std::make_unique<ChildProcess>(spec);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (daemon_->standard_output().find("port ") == std::string::npos && daemon_->running() &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(daemon_->standard_output().find("port "), std::string::npos) << daemon_->standard_error();
  }
  void TearDown() override {
    daemon_->send_signal(SIGTERM);
    daemon_->wait_for_exit(std::chrono::seconds(10));
    SharedKeyringTest::TearDown();
  }

  void run(const std::function<asio::awaitable<void>()>& body) {
    quorvex::test::run_to_end(io_, body, std::chrono::seconds(60));
  }

  // Every text either process logged or printed.
  std::vector<std::string> all_output() const {
    std::vector<std::string> out{daemon_->standard_output(), daemon_->standard_error()};
    for (const auto* capture : {&proxy_log_, &client_log_, &plotting_log_})
      for (const auto& line : capture->lines()) out.push_back(line.text);
    return out;
  }

  quorvex::test::LogCapture proxy_log_{"ruvo.daemon.keychain_proxy"};
  quorvex::test::LogCapture client_log_{"ruvo.daemon.client"};
  quorvex::test::LogCapture plotting_log_{"ruvo.plotting.create_plots"};
  quorvex::test::TempDir root_;
  quorvex::test::TempDir output_;
  asio::io_context io_;
  std::unique_ptr<ChildProcess> daemon_;
};

TEST_F(DaemonLinkE2E, KeysAddedThroughTheDaemonResolveLikeLocalKeys) {
  const std::string farmer = sentence(0x61);
  const qvrx_rs::PrivateKey local = qvrx_rs::AugSchemeMPL::key_gen(ruvo::util::mnemonic_to_seed(farmer));
  run([&]() -> asio::awaitable<void> {
    auto proxy = co_await ruvo::daemon::connect_to_keychain_and_validate(root_.path(),
                                                                        ruvo::get_logger("ruvo.daemon.keychain_proxy"));
    EXPECT_NE(proxy, nullptr);
    if (!proxy) co_return;
    std::string text = farmer;
    std::optional<std::string> label = "farm key";
    EXPECT_EQ(std::get<qvrx_rs::PrivateKey>(co_await proxy->add_key(std::move(text), std::move(label))), local);
    const auto fingerprint = local.get_g1().get_fingerprint();
    EXPECT_EQ(co_await proxy->get_private_key_for_fingerprint(fingerprint), local);
    co_await proxy->close();

    // Plot-key resolution through the daemon gives the keys derived here.
    ruvo::plotting::PlotKeysResolver resolver(std::nullopt, std::nullopt, std::nullopt, std::nullopt, root_.path(),
                                              ruvo::get_logger("ruvo.plotting.create_plots"), true);
    const auto keys = co_await resolver.resolve();
    EXPECT_EQ(keys.farmer_public_key, ruvo::wallet::master_sk_to_farmer_sk(local).get_g1());
  });
  // The daemon's keyring file, read here: the key and its label.
  ruvo::util::KeyringWrapper::cleanup_shared_instance();
  ruvo::util::KeyringWrapper::set_keys_root_path(keys_root_.path());
  const auto stored = ruvo::util::Keychain().get_keys();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].label(), "farm key");
  // No sentence and no entropy in anything either process wrote.
  const std::string entropy = ruvo::util::keyring_yaml::to_hex(ruvo::Bytes(24, 0x61));
  for (const std::string& text : all_output()) {
    EXPECT_EQ(text.find(entropy), std::string::npos) << text;
    EXPECT_EQ(text.find(farmer.substr(0, farmer.find(' ', 20))), std::string::npos) << text;
  }
}

TEST_F(DaemonLinkE2E, ADaemonThatGoesAwayGivesNoProxy) {
  daemon_->send_signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait_for_exit(std::chrono::seconds(10)));
  testing::internal::CaptureStdout();
  run([&]() -> asio::awaitable<void> {
    ruvo::daemon::DaemonLinkTiming timing;
    timing.connect_timeout = std::chrono::milliseconds(1000);
    auto proxy = co_await ruvo::daemon::connect_to_keychain_and_validate(
        root_.path(), ruvo::get_logger("ruvo.daemon.keychain_proxy"), std::nullopt, std::nullopt, timing);
    EXPECT_EQ(proxy, nullptr);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Keychain(daemon) not started yet: Could not reconnect to keychain service in 30 seconds.\n");
}

}  // namespace
