/*
 * Checks that probing for the platform's store ends quickly with nullptr when the session bus is
 * absent, dead or silent, and that handles of one in-memory store see each other's changes. The
 * bus tests steer the probe through environment variables, which are process-wide and therefore
 * restored after each test. They measure the uncached probe, since the cached one would answer for
 * the first environment only.
 */
#include "ruvo/util/os_passphrase_store.hpp"

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnvironment {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Copied at once, because the pointer from getenv may not survive the setenv or unsetenv
    // below.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    // Newest first, so a name set twice ends at its original value: the first test sets
    // DBUS_SESSION_BUS_ADDRESS twice, and going forwards would leave it unset.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

double seconds_to_probe() {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_platform_passphrase_store(), nullptr);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(OsPassphraseStore, NoSessionBusMeansNoStore) {
  ScopedEnvironment environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", nullptr);
  environment.set("XDG_RUNTIME_DIR", nullptr);
  EXPECT_LT(seconds_to_probe(), 1.0);
  environment.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvex-test-bus");
  EXPECT_LT(seconds_to_probe(), 1.0);
}

TEST(OsPassphraseStore, ABusThatNeverAnswersIsGivenUpOnInTime) {
  // A socket that takes connections but never speaks: the probe must not hang.
  quorvex::test::TempDir dir;
  const std::string path = (dir.path() / "bus").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so the zeroed address keeps a terminating null after the copied path.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts: the kernel completes the connection from the backlog, and the client
  // then waits for a handshake reply.
  ASSERT_EQ(::listen(listener, 4), 0);
  ScopedEnvironment environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
  // The handshake is cancelled after 2 seconds; the wider bound leaves room for a slow machine.
  EXPECT_LT(seconds_to_probe(), 8.0);
  ::close(listener);
}

TEST(OsPassphraseStore, InMemoryHandlesShareEntries) {
  InMemoryPassphraseStore store;
  auto a = store.handle();
  auto b = store.handle();
  EXPECT_EQ(a->get_password("s", "u"), std::nullopt);
  EXPECT_THROW(a->delete_password("s", "u"), PasswordDeleteError);
  a->set_password("s", "u", "p");
  EXPECT_EQ(b->get_password("s", "u"), "p");
  EXPECT_EQ(b->get_credential("s", "u")->password, "p");
  b->delete_password("s", "u");
  EXPECT_EQ(a->get_credential("s", "u"), std::nullopt);
}

}  // namespace
}  // namespace ruvo::util
