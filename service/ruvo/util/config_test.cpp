/*
 * Checks how config files are found, locked, read, filled in and saved, through real files in a
 * temporary root folder. Typically a test writes a config text, calls the loader or saver, and
 * then looks at the returned tree, the error, the captured log or the folder's contents. Retry
 * tests swap the loader's sleep for a callback, which both spares the waiting and gives the test a
 * moment to change the file between two attempts. The last tests use a second thread to show what
 * the lock, the retries and the rename-based save give to a concurrent reader.
 */
#include "ruvo/util/config.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "base/logger.hpp"
#include "support/file_text.hpp"
#include "support/log_capture.hpp"
#include "support/test_paths.hpp"

namespace ruvo::util {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using quorvex::test::read_file;
using quorvex::test::write_file;

using quorvex::test::LogCapture;

// The pauses a load asks for, recorded instead of slept.
struct RecordedPauses {
  std::vector<double> seconds;
  // Runs during a pause, after its length was recorded; an empty function is skipped, so tests
  // that only count pauses leave it unset.
  std::function<void()> on_pause;
  // The returned callback holds a pointer to this object, so the object must stay alive and in
  // place for as long as the options are used.
  LoadConfigOptions options() {
    LoadConfigOptions options;
    options.sleep = [this](std::chrono::duration<double> length) {
      seconds.push_back(length.count());
      if (on_pause) on_pause();
    };
    return options;
  }
};

class ConfigFileTest : public ::testing::Test {
 protected:
  // Place of config.yaml under the general rules, which the loader uses by default; tests with the
  // service rules look directly under dir_ instead.
  std::filesystem::path config_file() const { return dir_ / "config" / "config.yaml"; }
  void write_config(std::string_view text) const { write_file(config_file(), text); }

  quorvex::test::TempDir dir_;
};

TEST(ConfigPathTest, LocationRules) {
  struct Case {
    const ConfigFileRules& rules;
    std::filesystem::path filename;
    std::filesystem::path expected;
  };
  const std::filesystem::path root = "/srv/root";
  // A relative name is joined to the root, with a config folder between them under the general
  // rules only, while an absolute name replaces the root under both rule sets.
  const Case cases[] = {
      {general_config_files(), "config.yaml", "/srv/root/config/config.yaml"},
      {general_config_files(), "sub/other.yaml", "/srv/root/config/sub/other.yaml"},
      {general_config_files(), "/etc/elsewhere.yaml", "/etc/elsewhere.yaml"},
      {service_config_files(), "config.yaml", "/srv/root/config.yaml"},
      {service_config_files(), "/etc/elsewhere.yaml", "/etc/elsewhere.yaml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_path_for_filename(root, c.filename, c.rules), c.expected) << c.filename;
  }
}

TEST_F(ConfigFileTest, MissingFileRaisesWithoutTouchingAnything) {
  LogCapture log("ruvo.util.config");
  try {
    load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
    FAIL() << "no error";
  } catch (const ruvo::ValueError& error) {
    EXPECT_STREQ(error.what(), "Config not found");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));  // no folder, no lock file
  EXPECT_TRUE(log.at_least(spdlog::level::err).empty());
}

TEST_F(ConfigFileTest, MissingFileOnExitRequestsStatusMinusOne) {
  struct Case {
    const ConfigFileRules& rules;
    std::string expected_output;
  };
  const std::string general_path = (dir_ / "config" / "config.yaml").string();
  const Case cases[] = {
      {general_config_files(), "can't find " + general_path +
                                   "\n** please run `ruvo init` to migrate or create new config files **\n"},
      {service_config_files(), ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    try {
      load_config(dir_.path(), "config.yaml", OnMissingConfig::exit, {}, c.rules);
      ::testing::internal::GetCapturedStdout();
      // The capture is ended just before this because FAIL returns from the test, and a capture
      // left open would swallow the output of later tests.
      FAIL() << "no exit request";
    } catch (const ruvo::SystemExit& request) {
      EXPECT_EQ(request.status(), -1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected_output);
  }
}

TEST_F(ConfigFileTest, MissingFileUnderLockAndLoadReleasesTheLock) {
  EXPECT_THROW((void)lock_and_load_config(dir_.path(), "config.yaml", OnMissingConfig::raise), ruvo::ValueError);
  ::testing::internal::CaptureStdout();
  EXPECT_THROW((void)lock_and_load_config(dir_.path(), "config.yaml", OnMissingConfig::exit), ruvo::SystemExit);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("can't find " + config_file().string()));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));  // a mistyped root gains no folder
  // Taking the lock for the same file must succeed now, which shows that neither failed call kept
  // it.
  Lockfile lock = Lockfile::create(config_file());
  EXPECT_NO_THROW(lock.acquire(0s, 0.05s));
}

TEST_F(ConfigFileTest, EmptyFileIsTriedTenTimesThenFails) {
  write_config("");
  LogCapture log("ruvo.util.config");
  RecordedPauses pauses;
  try {
    load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, pauses.options());
    FAIL() << "no error";
  } catch (const ruvo::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "Was not able to read config file successfully");
  }
  // Attempt i is followed by a pause of i/10 seconds, the tenth one included, which would add up
  // to 4.5 seconds if slept. The tolerance is there because multiples of 0.1 are not exact in
  // binary.
  EXPECT_THAT(pauses.seconds,
              ::testing::Pointwise(::testing::DoubleNear(1e-9),
                                   std::vector<double>{0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}));
  const auto errors = log.at_least(spdlog::level::err);
  ASSERT_EQ(errors.size(), 10u);
  EXPECT_THAT(errors.front(), HasSubstr(config_file().string()));
}

TEST_F(ConfigFileTest, FileThatParsesOnTheThirdAttempt) {
  // The list is left open, so the text is a parse error until the hook below closes it.
  write_config("a: [1, 2\n");
  LogCapture log("ruvo.util.config");
  RecordedPauses pauses;
  // The length is recorded before the hook runs, so size 2 means the second attempt has just
  // failed and the repaired text is there for the third.
  pauses.on_pause = [&] {
    if (pauses.seconds.size() == 2) write_config("a: [1, 2]\n");
  };
  const YAML::Node config = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, pauses.options());
  EXPECT_EQ(config["a"].size(), 2u);
  EXPECT_THAT(pauses.seconds, ::testing::Pointwise(::testing::DoubleNear(1e-9), std::vector<double>{0, 0.1}));
  const auto errors = log.at_least(spdlog::level::err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Error loading file: "));
  EXPECT_THAT(errors[0], ::testing::EndsWith(" Retrying 0"));
  EXPECT_THAT(errors[1], ::testing::EndsWith(" Retrying 1"));
}

// Files that the YAML reader would turn into endless documents (a lone ","
// yields a null document at every read) or into a huge tree are refused
// at each attempt without building them.
TEST_F(ConfigFileTest, StreamsOfManyDocumentsOrValuesAreRefusedUnbuilt) {
  struct Case {
    const char* name;
    std::string text;
    const char* logged;
  };
  // Both loops run one step past the limit in the message: 100001 values, and 10001 inner lists
  // inside the outer one.
  std::string many_values;
  std::string many_lists;
  for (int i = 0; i <= 100000; ++i) many_values += "- 1\n";
  for (int i = 0; i <= 10000; ++i) many_lists += "- []\n";
  const Case cases[] = {
      {"lone comma", ",", "expected a single document"},
      {"list then comma", "- 1\n,", "expected a single document"},
      {"two documents", "a: 1\n---\nb: 2\n", "expected a single document"},
      {"too many values", many_values, "more than 100000 values"},
      {"too many lists", many_lists, "more than 10000 mappings and lists"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    LogCapture log("ruvo.util.config");
    RecordedPauses pauses;
    EXPECT_THROW(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, pauses.options()),
                 ruvo::RuntimeError)
        << c.name;
    const auto errors = log.at_least(spdlog::level::err);
    ASSERT_EQ(errors.size(), 10u) << c.name;
    EXPECT_THAT(errors.back(), HasSubstr(c.logged)) << c.name;
  }
  write_config("a: 1\n...\n");
  EXPECT_EQ(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise)["a"].as<int>(), 1);
}

TEST_F(ConfigFileTest, SubConfigSectionOrNull) {
  write_config("harvester:\n  num_threads: 30\nfarmer: {}\n");
  LoadConfigOptions options;
  options.sub_config = "harvester";
  const YAML::Node harvester = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options);
  EXPECT_EQ(harvester["num_threads"].as<int>(), 30);
  options.sub_config = "wallet";
  EXPECT_TRUE(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options).IsNull());
}

TEST_F(ConfigFileTest, TopLevelThatIsNotAMappingFailsWhereASectionIsNeeded) {
  write_config("- 1\n- 2\n");
  EXPECT_TRUE(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise).IsSequence());
  // Both options need a mapping at the top: one fills sections into it, the other picks one out.
  for (const bool fill : {false, true}) {
    RecordedPauses pauses;
    LoadConfigOptions options = pauses.options();
    if (fill) {
      options.fill_missing_services = true;
    } else {
      options.sub_config = "harvester";
    }
    EXPECT_THROW(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options), ruvo::RuntimeError);
    // Ten pauses show that the wrong shape is treated like an unreadable file and retried to the
    // end.
    EXPECT_EQ(pauses.seconds.size(), 10u);
  }
}

TEST_F(ConfigFileTest, OnlyPlainDataIsRead) {
  // Custom tags are refused, rather than dropped, and so are cycles and further documents; the
  // loader reports them by the same error as an unreadable file.
  const char* documents[] = {
      "a: !!python/object/apply:os.system [\"true\"]\n",
      "a: !custom 1\n",
      "a: &x [1, *x]\n",          // a list that contains itself
      "a: 1\n---\nb: 2\n",        // more than one document
  };
  for (const char* document : documents) {
    write_config(document);
    RecordedPauses pauses;
    EXPECT_THROW(load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, pauses.options()),
                 ruvo::RuntimeError)
        << document;
  }
}

TEST_F(ConfigFileTest, FillingAddsTheMissingServiceSharingLogging) {
  write_config("selected_network: testnet\nlogging:\n  log_level: INFO\nharvester: {}\n");
  LoadConfigOptions options;
  options.fill_missing_services = true;
  YAML::Node config = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options);
  const YAML::Node data_layer = config["data_layer"];
  ASSERT_TRUE(data_layer.IsMap());
  // Identity is compared here, not content: both places must hold the very same node for a later
  // change to reach both.
  EXPECT_TRUE(data_layer["logging"].is(config["logging"]));
  EXPECT_EQ(data_layer["selected_network"].as<std::string>(), "testnet");
  // The network name is copied instead, so changing it at the top level would leave the section's
  // own value alone.
  EXPECT_FALSE(data_layer["selected_network"].is(config["selected_network"]));
  config["logging"]["log_level"] = "DEBUG";  // a change through one place is seen through the other
  EXPECT_EQ(config["data_layer"]["logging"]["log_level"].as<std::string>(), "DEBUG");
  // Saved, the shared mapping is written once with an anchor and read back shared.
  save_config(dir_.path(), "config.yaml", config);
  const std::string text = read_file(config_file());
  EXPECT_THAT(text, HasSubstr("&id001"));
  EXPECT_THAT(text, HasSubstr("*id001"));
  const YAML::Node again = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
  EXPECT_TRUE(again["data_layer"]["logging"].is(again["logging"]));
}

TEST(ConfigDefaultsTest, NothingMissingReadsNothing) {
  YAML::Node config = YAML::Load("data_layer: {x: 1}\n");
  // The name belongs to no packaged default, so a call that returns proves that the section
  // already present was enough and no file was read.
  const YAML::Node additions = load_defaults_for_missing_services(config, "no-such-name.yaml");
  EXPECT_TRUE(additions.IsMap());
  EXPECT_EQ(additions.size(), 0u);
  // Without the section, the default of an unknown name cannot be read.
  EXPECT_THROW(load_defaults_for_missing_services(YAML::Load("a: 1\n"), "no-such-name.yaml"),
               std::filesystem::filesystem_error);
}

TEST_F(ConfigFileTest, SaveWritesSortedBlockYamlAtomically) {
  std::filesystem::create_directories(dir_ / "config");
  YAML::Node config(YAML::NodeType::Map);
  config["b"] = 1;
  // Marked as text, so 123 has to come out quoted; written plain it would read back as a number.
  config["a"]["y"] = config_text("123");
  config["a"]["x"].push_back("h\xc3\xa9");
  config["c"] = YAML::Node(YAML::NodeType::Map);
  config["d"] = YAML::Node(YAML::NodeType::Null);
  save_config(dir_.path(), "config.yaml", config);
  EXPECT_EQ(read_file(config_file()),
            "a:\n"
            "  x:\n"
            "    - \"h\\xe9\"\n"
            "  y: '123'\n"
            "b: 1\n"
            "c: {}\n"
            "d: null\n");
  // Only the file is left in the folder: no temporary folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "config")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("config.yaml"));
  // Read back: the same tree, the quoted number still a text.
  const YAML::Node again = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
  EXPECT_EQ(scalar_kind(again["a"]["y"]), ScalarKind::text);
  EXPECT_EQ(again["a"]["x"][0].as<std::string>(), "h\xc3\xa9");
  // Comparing two dumps compares the content, since == on YAML::Node only tells whether both refer
  // to the same node.
  EXPECT_EQ(dump_config_yaml(again), dump_config_yaml(config));
}

TEST_F(ConfigFileTest, FailedSaveLeavesTheOldFileAndNoTemporaryFolder) {
  // No folder: the save fails and creates nothing.
  EXPECT_THROW(save_config(dir_.path(), "config.yaml", YAML::Load("a: 1")), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  // The target's place is taken by a folder: the rename fails.
  std::filesystem::create_directories(config_file() / "keep");
  EXPECT_ANY_THROW(save_config(dir_.path(), "config.yaml", YAML::Load("a: 1")));
  EXPECT_TRUE(std::filesystem::is_directory(config_file() / "keep"));
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_ / "config")) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigFileTest, CreateDefaultWritesThePackagedTextUnchanged) {
  create_default_ruvo_config(dir_.path());
  const std::string packaged = initial_config_file("config.yaml");
  EXPECT_EQ(read_file(config_file()), packaged);
  const YAML::Node parsed = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
  EXPECT_TRUE(parsed.IsMap());
  EXPECT_TRUE(parsed["data_layer"].IsMap());
  // Again over a changed file: the default comes back; the temporary file
  // config.<pid> is gone.
  write_config("changed: true\n");
  create_default_ruvo_config(dir_.path());
  EXPECT_EQ(read_file(config_file()), packaged);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config" / ("config." + std::to_string(::getpid()))));
}

TEST_F(ConfigFileTest, ServiceRulesUseTheRootFolderItself) {
  create_default_ruvo_config(dir_.path(), {"config.yaml"}, service_config_files());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_ / "config.yaml"));
  LockedConfig locked = lock_and_load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, false,
                                             service_config_files());
  // The suffix is added to the whole file name, next to the file, so the service rules move the
  // lock along with the config.
  EXPECT_EQ(locked.lock.lock_path(), dir_ / "config.yaml.lock");
  locked.config["directories"].push_back("/mnt/plots");
  // Saved while the lock is still held, so that load, change and save form one step for other
  // users of the lock.
  save_config(dir_.path(), "config.yaml", locked.config, service_config_files());
  // Released before the next load, which takes the same lock by default and would otherwise wait
  // for it.
  locked.lock.release();
  const YAML::Node again = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, {}, service_config_files());
  EXPECT_EQ(again["directories"][0].as<std::string>(), "/mnt/plots");
}

TEST_F(ConfigFileTest, LockedLoadHoldsOffOtherReaders) {
  write_config("a: 1\n");
  std::optional<LockedConfig> locked = lock_and_load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
  std::atomic<bool> done{false};
  // The async policy forces a real thread; a deferred call would not start before get and would
  // make the check on done pass for nothing.
  auto reader = std::async(std::launch::async, [&] {
    YAML::Node config = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise);
    done = true;
    return config["a"].as<int>();
  });
  // The wait gives the reader time to get past a lock that does not work. A slow start can only
  // hide such a failure, not cause a false one.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(done);
  locked->config["a"] = 2;
  // Saved before the lock is given up, so the waiting reader finds 2 and not 1.
  save_config(dir_.path(), "config.yaml", locked->config);
  locked.reset();
  EXPECT_EQ(reader.get(), 2);  // the read waited for the change
}

// A writer that does not use the loader rewrites the file in place, so a
// reader may find it cut short while the writer still holds it open; the
// retries ride that out. The two threads take turns (the writer cuts the
// file short, the reader meets it and pauses, the writer finishes it, the
// reader's retry reads it whole) so that no load depends on how they are timed.
TEST_F(ConfigFileTest, ReadRetriesWhileAnotherWriterReplacesTheFile) {
  const std::string full = "a: 1\nb: [1, 2, 3]\nc: {d: text}\n";
  write_config(full);
  // The phase says whose turn it is: the writer moves on kRewriting and kReaderPaused, the reader
  // on kCutShort and kWhole, and kStop ends the test.
  enum class Phase { kRewriting, kCutShort, kReaderPaused, kWhole, kStop };
  std::mutex mutex;
  std::condition_variable changed;
  Phase phase = Phase::kRewriting;
  const auto move_to = [&](Phase next) {
    {
      const std::lock_guard lock(mutex);
      // kStop is final: a late move by the other thread cannot overwrite it, so the writer is sure
      // to see it.
      if (phase != Phase::kStop) phase = next;
    }
    changed.notify_all();
  };
  // Returns on kStop as well as on the wanted phases, so a caller that may be stopped must look at
  // the result to know which one came.
  const auto wait_for = [&](std::initializer_list<Phase> wanted) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return phase == Phase::kStop || std::find(wanted.begin(), wanted.end(), phase) != wanted.end(); });
    return phase;
  };
  std::thread writer([&] {
    for (;;) {
      std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
      // The first 9 bytes are "a: 1\nb: [", which ends in an open list and cannot parse; a cut at
      // a line end could pass as a shorter config. The flush puts them in the file while the
      // stream stays open.
      out << full.substr(0, 9) << std::flush;
      move_to(Phase::kCutShort);
      if (wait_for({Phase::kReaderPaused}) == Phase::kStop) return;
      out << full.substr(9);
      // Closed before the phase changes, so the rest has left the stream's buffer when the reader
      // tries again.
      out.close();
      move_to(Phase::kWhole);
      if (wait_for({Phase::kRewriting}) == Phase::kStop) return;
    }
  });
  int loads_that_paused = 0;
  for (int i = 0; i < 30; ++i) {
    wait_for({Phase::kCutShort});
    bool paused = false;
    LoadConfigOptions options;
    // Stands in for the sleep: it hands the turn to the writer and comes back once the file is
    // whole, so the next attempt succeeds.
    options.sleep = [&](std::chrono::duration<double>) {
      paused = true;
      move_to(Phase::kReaderPaused);
      wait_for({Phase::kWhole});
    };
    std::optional<YAML::Node> config;
    try {
      config = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options);
    } catch (const std::exception& error) {
      ADD_FAILURE() << "load " << i << ": " << error.what();
    }
    if (paused) ++loads_that_paused;
    if (!config || !config->IsMap()) {
      ADD_FAILURE() << "load " << i << " gave no mapping";
      break;
    }
    EXPECT_EQ((*config)["c"]["d"].as<std::string>(), "text");
    // Only now may the writer cut the file again; sooner, it could truncate it during the load.
    move_to(Phase::kRewriting);
  }
  move_to(Phase::kStop);
  writer.join();
  EXPECT_EQ(loads_that_paused, 30);  // each load met the file cut short
}

// Saves go through a rename, so a concurrent reader never meets a partial
// file and never needs a retry.
TEST_F(ConfigFileTest, ReadersNeverSeeAPartialSave) {
  write_config("n: 0\n");
  LogCapture log("ruvo.util.config");
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int n = 1; !stop; ++n) {
      YAML::Node config(YAML::NodeType::Map);
      config["n"] = n;
      // The long list makes the file bigger, so that a save written in place would have been
      // easier to catch half done.
      for (int i = 0; i < 200; ++i) config["list"].push_back(i);
      save_config(dir_.path(), "config.yaml", config);
    }
  });
  for (int i = 0; i < 50; ++i) {
    LoadConfigOptions options;
    options.acquire_lock = false;  // the saver takes no lock either
    const YAML::Node config = load_config(dir_.path(), "config.yaml", OnMissingConfig::raise, options);
    ASSERT_TRUE(config["n"].IsDefined());
  }
  stop = true;
  saver.join();
  // Failed attempts are logged as errors, so an empty log means no load needed a second try.
  EXPECT_TRUE(log.at_least(spdlog::level::err).empty());
}

}  // namespace
}  // namespace ruvo::util
