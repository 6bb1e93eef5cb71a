// The set-up commands in figures (Release build):
// - configure with one option as a process (the test-only driver, started
//   through the shell) and in-process, on the full default config.yaml;
// - init on a new root: the certificates alone (RSA key generation), and
//   everything else (config, database, the CA pairs already in place);
// - the reward address check with the full 50-index search per key (the
//   configuration lock is held for all of it), and the keychain read that
//   comes before the lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "ruvo/cmds/driver/setup_driver.hpp"
#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/ssl/create_ssl.hpp"
#include "ruvo/util/config.hpp"
#include "ruvo/util/keychain.hpp"
#include "ruvo/util/keyring_wrapper.hpp"
#include "ruvo/util/mnemonic.hpp"
#include "ruvo/util/os_passphrase_store.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end.
class Scratch {
 public:
  Scratch() {
    path_ = fs::temp_directory_path() / ("quorvex-bench-commands-" + std::to_string(std::rand()) + "-" +
                                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Output of the commands goes nowhere while they are timed.
class Quiet {
 public:
  Quiet() : previous_(std::cout.rdbuf(sink_.rdbuf())) {}
  ~Quiet() { std::cout.rdbuf(previous_); }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  std::ostringstream sink_;
  std::streambuf* previous_;
};

void BM_ConfigureProcess(benchmark::State& state) {
  Scratch scratch;
  ruvo::util::create_default_ruvo_config(scratch.path());
  const std::string command = std::string("\"") + QUORVEX_SETUP_DRIVER + "\" --root-path \"" +
                              scratch.path().string() + "\" configure --set-peer-count 40 > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("configure failed");
  }
}
BENCHMARK(BM_ConfigureProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConfigureInProcess(benchmark::State& state) {
  Scratch scratch;
  ruvo::util::create_default_ruvo_config(scratch.path());
  Quiet quiet;
  for (auto _ : state) {
    ruvo::cmds::run_setup_driver({"--root-path", scratch.path().string(), "configure", "--set-peer-count", "40"});
  }
}
BENCHMARK(BM_ConfigureInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// All certificates of a new root: network CA, private CA and every node
// pair (each an RSA-2048 key).
void BM_InitCertificates(benchmark::State& state) {
  Quiet quiet;
  for (auto _ : state) {
    Scratch scratch;
    const auto start = std::chrono::steady_clock::now();
    ruvo::ssl::create_all_ssl(scratch.path());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_InitCertificates)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// init on a new root without its key generation: the CA pairs are in place
// and no node pair is asked for; config, locks, database, messages.
void BM_InitWithoutKeyGeneration(benchmark::State& state) {
  Quiet quiet;
  Scratch cas;
  ruvo::ssl::create_all_ssl(cas.path(), [] {
    ruvo::ssl::CreateAllSslOptions options;
    options.private_node_names = {};
    options.public_node_names = {};
    return options;
  }());
  ruvo::cmds::RuvoInitOptions options;
  options.should_check_keys = false;
  options.ssl_options.private_node_names = {};
  options.ssl_options.public_node_names = {};
  for (auto _ : state) {
    Scratch scratch;
    fs::create_directories(scratch.path() / "config");
    fs::copy(cas.path() / "config" / "ssl", scratch.path() / "config" / "ssl", fs::copy_options::recursive);
    const auto start = std::chrono::steady_clock::now();
    if (ruvo::cmds::ruvo_init(scratch.path(), options) != 0) state.SkipWithError("init failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_InitWithoutKeyGeneration)->Unit(benchmark::kMillisecond)->UseManualTime();

// A keyring of the benchmark's own with `keys` keys, and a root whose
// farmer address belongs to none of them (so the search runs all 50 indexes).
struct KeyFixture {
  explicit KeyFixture(int keys) {
    ruvo::util::KeyringWrapper::cleanup_shared_instance();
    ruvo::util::KeyringWrapper::set_keys_root_path(keys_root.path());
    ruvo::util::set_os_passphrase_store_factory([this] { return store.handle(); });
    keychain.emplace();
    for (int i = 0; i < keys; ++i)
      keychain->add_key(ruvo::util::bytes_to_mnemonic(ruvo::Bytes(16, static_cast<std::uint8_t>(i + 1))));
    ruvo::util::create_default_ruvo_config(root.path());
    ruvo::util::LockedConfig locked =
        ruvo::util::lock_and_load_config(root.path(), "config.yaml", ruvo::util::OnMissingConfig::raise);
    locked.config["farmer"]["zev_target_address"] = "qvx1elsewhere";
    locked.config["pool"]["zev_target_address"] = "qvx1elsewhere";
    ruvo::util::save_config(root.path(), "config.yaml", locked.config);
  }
  ~KeyFixture() { ruvo::util::KeyringWrapper::cleanup_shared_instance(); }

  Scratch keys_root;
  Scratch root;
  ruvo::util::InMemoryPassphraseStore store;
  std::optional<ruvo::util::Keychain> keychain;
};

void BM_CheckKeysFullSearch(benchmark::State& state) {
  KeyFixture fixture(static_cast<int>(state.range(0)));
  Quiet quiet;
  for (auto _ : state) ruvo::cmds::check_keys(fixture.root.path(), &*fixture.keychain);
  state.counters["keys"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CheckKeysFullSearch)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// What check_keys does before it takes the lock: the keychain read.
void BM_CheckKeysKeychainRead(benchmark::State& state) {
  KeyFixture fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(fixture.keychain->get_all_private_keys());
}
BENCHMARK(BM_CheckKeysKeychainRead)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
