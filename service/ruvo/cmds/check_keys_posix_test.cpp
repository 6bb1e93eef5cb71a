// The reward address check as the keychain proxy and the keychain server run
// it, while another process holds the configuration lock.
#include <poll.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/daemon/keychain_proxy.hpp"
#include "ruvo/daemon/keychain_server.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keychain_test_support.hpp"
#include "ruvo/util/mnemonic.hpp"
#include "support/io_test_loop.hpp"
#include "support/posix_fixtures.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds {
namespace {

using namespace std::chrono_literals;

// A child process that holds the configuration lock of `root` until
// release() (or the end of the test).
class LockHolder {
 public:
  // Two pipes carry one signal each: `ready` tells the parent that the lock is taken, `go` tells
  // the child to leave. Each side closes the ends it does not use; a child still holding go[1]
  // would never see end of file when the parent closes its copy.
  explicit LockHolder(const std::filesystem::path& root) {
    int ready[2];
    int go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    child_ = quorvex::test::start_child([&] {
      ::close(ready[0]);
      ::close(go[1]);
      util::Lockfile lock = util::lock_config(root, "config.yaml");
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) return 2;
      char ignored;
      (void)::read(go[0], &ignored, 1);  // until the parent writes or closes
      return 0;
    });
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    pollfd wait{ready[0], POLLIN, 0};
    holding_ = ::poll(&wait, 1, 10000) == 1;
    char byte = 0;
    // poll also reports a hangup, so a child that died before taking the lock can get this far;
    // only the byte itself proves that the lock is held.
    holding_ = holding_ && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }
  void release() {
    // go_ doubles as the released mark, so the destructor does nothing after an explicit
    // release().
    if (go_ < 0) return;
    ::close(go_);
    go_ = -1;
    EXPECT_EQ(quorvex::test::exit_code_of(child_), 0);
  }

 private:
  pid_t child_ = -1;
  int go_ = -1;
  bool holding_ = false;
};

class CheckKeysThroughKeyProxies : public util::test::SharedKeyringTest {
 protected:
  void SetUp() override {
    SharedKeyringTest::SetUp();
    util::create_default_ruvo_config(root());
    keychain_ = std::make_shared<util::Keychain>();
    keychain_->add_key(util::bytes_to_mnemonic(ruvo::Bytes(16, 0x42)));
    // The check is reached through a process-wide function, so TearDown clears it again to keep it
    // out of later tests.
    install_check_keys();
  }
  void TearDown() override {
    daemon::set_check_keys_function({});
    SharedKeyringTest::TearDown();
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::string farmer_address() const {
    // Reads the file without asking for the lock, so it can run while the child holds it; a
    // missing entry reads as empty text.
    const YAML::Node config = YAML::LoadFile((root() / "config" / "config.yaml").string());
    return config["farmer"]["zev_target_address"].as<std::string>("");
  }

  // Runs `check` while another process holds the lock: it must wait for the
  // lock, then finish once the lock is free.
  void run_while_locked(const std::function<void()>& check) {
    LockHolder holder(root());
    ASSERT_TRUE(holder.holding());
    ::testing::internal::CaptureStdout();
    auto done = std::async(std::launch::async, check);
    // No result within 300 ms shows the check waiting, and the address still being empty shows
    // that nothing was written early.
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(farmer_address(), "");
    holder.release();
    const bool finished = done.wait_for(20s) == std::future_status::ready;
    // Fetched before the assertion, so that the capture of stdout also ends when the check has not
    // finished.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished);
    // Rethrows here whatever the check threw on its own thread.
    done.get();
    EXPECT_NE(out.find("Setting the zev destination for the farmer reward"), std::string::npos) << out;
    EXPECT_TRUE(farmer_address().starts_with("qvx1")) << farmer_address();
  }

  quorvex::test::TempDir dir_;
  std::shared_ptr<util::Keychain> keychain_;
};

TEST_F(CheckKeysThroughKeyProxies, LocalProxyWaitsForTheLockThenFillsTheAddresses) {
  auto proxy = daemon::wrap_local_keychain(keychain_, get_logger("ruvo.daemon.keychain_proxy"));
  run_while_locked([&] { quorvex::test::run_alone(proxy->check_keys(root())); });
}

TEST_F(CheckKeysThroughKeyProxies, KeychainServerWaitsForTheLockThenFillsTheAddresses) {
  daemon::KeychainServer server(root(), keychain_);
  run_while_locked([&] {
    const auto reply = server.handle_command("check_keys", {{"root_path", root().string()}});
    // The server reports a failure in its reply, so it is turned into an exception that the future
    // carries to done.get().
    if (reply.value("success", false) != true) throw std::runtime_error(reply.dump());
  });
}

}  // namespace
}  // namespace ruvo::cmds
