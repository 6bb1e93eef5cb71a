/*
 * Gives each test its own keyring state by replacing process-wide hooks in SetUp and putting the
 * defaults back in TearDown. The store and console lambdas capture the fixture, so they must be
 * gone before it is destroyed. Tests script input through typed_ and read back prompts_, output_
 * and sleeps_.
 */
#pragma once
// A fixture for tests that use the process-wide keyring wrapper: a fresh keys
// root, an in-memory credential store and a scripted console for each test.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/os_passphrase_store.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util::test {

class SharedKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An existing wrapper would keep its old root, since the root is read only when the instance
    // is made.
    KeyringWrapper::cleanup_shared_instance();
    KeyringWrapper::set_keys_root_path(keys_root_.path());
    set_os_passphrase_store_factory([this] { return store_.handle(); });
    PassphraseConsole console;
    console.read_line = [this]() -> std::optional<std::string> {
      ++prompts_;
      // Running out of scripted lines acts as end of input, so an unexpected prompt fails instead
      // of waiting.
      if (typed_.empty()) return std::nullopt;
      std::string line = typed_.front();
      typed_.pop_front();
      return line;
    };
    console.write = [this](std::string_view text) { output_ += text; };
    console.sleep = [this](std::chrono::duration<double> d) { sleeps_.push_back(d.count()); };
    console.enable_colours = [] {};
    set_passphrase_console(console);
  }

  void TearDown() override {
    KeyringWrapper::cleanup_shared_instance();
    set_os_passphrase_store_factory([] { return std::unique_ptr<OSPassphraseStore>(); });
    set_passphrase_console({});
  }

  std::filesystem::path keyring_file() const { return keys_root_.path() / "keyring.yaml"; }

  quorvex::test::TempDir keys_root_;
  InMemoryPassphraseStore store_;
  std::deque<std::string> typed_;
  int prompts_ = 0;
  std::string output_;
  std::vector<double> sleeps_;
};

}  // namespace ruvo::util::test
