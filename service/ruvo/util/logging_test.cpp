/*
 * Exercises the logging set-up end to end: real handlers write into temporary folders or to
 * standard error, and the tests compare the written text, the attached handlers and the resulting
 * levels. The root logger is shared by the whole process, so the LogSetUp fixture empties and
 * resets it around its tests. Files are read back while their handlers are still attached, which
 * relies on lines reaching the file without a close.
 */
#include "ruvo/util/logging.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/log_handlers.hpp"
#include "ruvo/util/ruvo_version.hpp"
#include "support/file_text.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace ruvo::util;
using quorvex::test::TempDir;

using quorvex::test::read_file;

// A final newline adds no entry, so the size equals the number of log lines: "a\nb\n" gives two.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "YYYY-MM-DDTHH:MM:SS.mmm " with digits where the pattern has 'd'.
bool starts_with_stamp(const std::string& line) {
  const std::string pattern = "dddd-dd-ddTdd:dd:dd.ddd ";
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

// Sets log_stdout because initialize_logging throws when it is absent; false selects the file
// handler.
LoggingConfig file_config(std::string level) {
  LoggingConfig config;
  config.log_level = std::move(level);
  config.log_stdout = false;
  return config;
}

// Every test starts and ends with a root logger without handlers at WARNING.
class LogSetUp : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  // Static, so that a guard object inside a test can call it too. The SQLite logger's own level
  // must be cleared, as a test that sets DEBUG leaves it at INFO.
  static void reset() {
    ruvo::clear_root_handlers();
    ruvo::clear_logger_level(kSqliteAccessLoggerName);
    ruvo::set_root_level(spdlog::level::warn);
  }
  // Destroyed after TearDown, by which time the root logger has let go of the handlers with files
  // in it.
  TempDir root;
};

TEST_F(LogSetUp, WritesStandardLinesToTheDefaultFile) {
  initialize_logging("Quorvex", file_config("INFO"), root.path());
  ruvo::get_logger("ruvo.test.setup")->info("hello {}", 7);
  ruvo::get_logger("ruvo.test.setup")->debug("not written");
  const auto lines = lines_of(read_file(root / "log/debug.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(starts_with_stamp(lines[0])) << lines[0];
  // The stamp takes 24 characters. After the version and service, the logger name is padded to 26
  // columns, here 15 characters and 11 blanks, and the level to 8.
  EXPECT_EQ(lines[0].substr(24), software_version_text() +
                                     " Quorvex ruvo.test.setup           : INFO     hello 7");
  const auto handlers = ruvo::root_handlers();
  ASSERT_EQ(handlers.size(), 1u);
  auto* file = dynamic_cast<ConcurrentRotatingFileHandler*>(handlers[0].get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->max_bytes(), 52428800u);
  EXPECT_EQ(file->backup_count(), 7);
  EXPECT_FALSE(file->use_gzip());
}

// Mode 0 matches no case and keeps CRITICAL. The SQLite logger has no level of its own here, so it
// reports the root's.
TEST_F(LogSetUp, HarvesterModeLogsOnlyCriticalIntoInfoLog) {
  initialize_logging("Quorvex", harvester_logging_config(0), root.path());
  EXPECT_EQ(ruvo::root_level(), spdlog::level::critical);
  EXPECT_EQ(ruvo::root_handlers().at(0)->level(), spdlog::level::critical);
  EXPECT_EQ(ruvo::get_logger(kSqliteAccessLoggerName)->level(), spdlog::level::critical);
  ruvo::get_logger("ruvo.test.mode")->error("dropped");
  ruvo::get_logger("ruvo.test.mode")->critical("kept");
  const auto lines = lines_of(read_file(root / "info.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(": CRITICAL kept")) << lines[0];
}

TEST(HarvesterLoggingConfig, LogModes) {
  struct Case {
    std::int64_t mode;
    const char* level;
    bool to_console;
  };
  // Modes are matched exactly and not as thresholds: 15 and 40 end at CRITICAL just like 0.
  const Case cases[] = {{30, "DEBUG", false}, {20, "WARNING", false}, {10, "DEBUG", true},
                        {0, "CRITICAL", false}, {15, "CRITICAL", false}, {40, "CRITICAL", false}};
  for (const auto& c : cases) {
    const auto config = harvester_logging_config(c.mode);
    EXPECT_EQ(config.log_level, c.level) << c.mode;
    EXPECT_EQ(config.log_stdout, c.to_console) << c.mode;
    EXPECT_EQ(config.log_filename, "info.log");
  }
}

TEST_F(LogSetUp, DebugLowersTheSqliteLoggerToInfoForGood) {
  initialize_logging("Quorvex", file_config("DEBUG"), root.path());
  EXPECT_EQ(ruvo::root_level(), spdlog::level::debug);
  EXPECT_EQ(ruvo::get_logger(kSqliteAccessLoggerName)->level(), spdlog::level::info);
  EXPECT_EQ(ruvo::get_logger("ruvo.test.other")->level(), spdlog::level::debug);
  // set_log_level puts the SQLite logger at INFO when the lowest level is DEBUG or below, and does
  // not clear that later, so it outlives the change to CRITICAL.
  set_log_level("CRITICAL", "Quorvex");
  EXPECT_EQ(ruvo::get_logger("ruvo.test.other")->level(), spdlog::level::critical);
  EXPECT_EQ(ruvo::get_logger(kSqliteAccessLoggerName)->level(), spdlog::level::info);
}

TEST_F(LogSetUp, RejectedLevelFallsBackAndIsReported) {
  initialize_logging("Quorvex", file_config("LOUD"), root.path());
  const auto handler = ruvo::root_handlers().at(0);
  EXPECT_EQ(handler->level(), spdlog::level::warn);
  EXPECT_EQ(ruvo::root_level(), spdlog::level::warn);
  // initialize_logging discards the returned texts, so the call is repeated to get one. The
  // handler's text form already shows WARNING because the fallback is applied before the message
  // is built.
  const auto errors = set_log_level("LOUD", "Quorvex");
  const std::string log_path = (root / "log" / "debug.log").string();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Handler <ConcurrentRotatingFileHandler " + log_path +
                           " (WARNING)>: Invalid log level 'LOUD' for Quorvex. Defaulting to: "
                           "WARNING. Error: Unknown level: 'LOUD'");
  const auto lines = lines_of(read_file(log_path));
  ASSERT_EQ(lines.size(), 2u);  // once from the set-up, once from the call above
  EXPECT_TRUE(lines[1].ends_with(" root                      : ERROR    " + errors[0]))
      << lines[1];
}

TEST_F(LogSetUp, ErrorLineIsNotWrittenWhenTheRootStandsAboveError) {
  initialize_logging("Quorvex", file_config("CRITICAL"), root.path());
  // The set-up left the root at CRITICAL, and the ERROR line is logged before the root is lowered.
  // So the text is returned but not written, and only afterwards does the root drop to WARNING.
  EXPECT_EQ(set_log_level("LOUD", "Quorvex").size(), 1u);
  EXPECT_EQ(read_file(root / "log/debug.log"), "");
  EXPECT_EQ(ruvo::root_level(), spdlog::level::warn);
}

TEST_F(LogSetUp, MissingStdoutKeyAttachesNothing) {
  // log_stdout is unset by default. The absent folder shows that the key is checked before a file
  // handler is built.
  LoggingConfig config;
  EXPECT_THROW(initialize_logging("Quorvex", config, root.path()), ruvo::KeyError);
  EXPECT_TRUE(ruvo::root_handlers().empty());
  EXPECT_FALSE(std::filesystem::exists(root / "log"));
}

TEST_F(LogSetUp, FailedHandlerAttachesNothing) {
  // A regular file named blocker makes creating the folder blocker/sub fail, so the set-up stops
  // before it attaches a handler.
  std::ofstream(root / "blocker") << "a file where the folder should be";
  auto config = file_config("INFO");
  config.log_filename = "blocker/sub/x.log";
  EXPECT_ANY_THROW(initialize_logging("Quorvex", config, root.path()));
  EXPECT_TRUE(ruvo::root_handlers().empty());
}

TEST_F(LogSetUp, ConsoleInsteadOfFile) {
  auto config = file_config("DEBUG");
  config.log_stdout = true;
  config.log_backcompat = true;
  initialize_logging("Quorvex", config, root.path());
  testing::internal::CaptureStderr();
  ruvo::get_logger("ruvo.test.console")->warn("careful");
  const std::string written = testing::internal::GetCapturedStderr();
  // With log_backcompat the software version is left out of the line, which the search below
  // confirms. Colour codes surround the level name, and a reset follows the message.
  EXPECT_TRUE(written.ends_with(
      " Quorvex ruvo.test.console         : \033[33mWARNING \033[0m careful\033[0m\n"))
      << written;
  EXPECT_EQ(written.find(software_version_text()), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root / "log"));
}

TEST_F(LogSetUp, AbsoluteFileNameAndBetaLog) {
  TempDir elsewhere;
  TempDir beta;
  // The handlers let go of their files before the folders are removed
  // (Windows cannot remove a folder with an open file in it).
  struct ReleaseHandlers {
    // Locals are destroyed in reverse order, so this guard, declared after both folders, runs
    // before they go; the handlers vector declared further down is gone earlier still.
    ~ReleaseHandlers() { reset(); }
  } release;
  auto config = file_config("INFO");
  config.log_filename = (elsewhere / "main.log").string();
  initialize_logging("Quorvex", config, root.path(), beta.path());
  ruvo::get_logger("ruvo.test.beta")->info("both");
  const auto beta_file =
      beta / (ruvo_short_version() + "/ruvo-blockchain/beta.log");
  EXPECT_TRUE(read_file(elsewhere / "main.log").ends_with("both\n"));
  EXPECT_TRUE(read_file(beta_file).ends_with("both\n"));
  const auto handlers = ruvo::root_handlers();
  ASSERT_EQ(handlers.size(), 2u);
  auto* beta_handler = dynamic_cast<ConcurrentRotatingFileHandler*>(handlers[1].get());
  ASSERT_NE(beta_handler, nullptr);
  EXPECT_EQ(beta_handler->backup_count(), 100);
  EXPECT_EQ(beta_handler->max_bytes(), 104857600u);
  EXPECT_TRUE(beta_handler->use_gzip());
  // The beta configuration names no level; INFO comes from the main configuration through
  // set_log_level, which treats all root handlers alike.
  EXPECT_EQ(beta_handler->level(), spdlog::level::info);
}

TEST_F(LogSetUp, SecondSetUpWritesEveryLineTwice) {
  // The second call adds a handler and keeps the first. Both write to the same file, so one
  // message gives two lines.
  initialize_logging("Quorvex", file_config("INFO"), root.path());
  initialize_logging("Quorvex", file_config("INFO"), root.path());
  ruvo::get_logger("ruvo.test.twice")->info("again");
  EXPECT_EQ(lines_of(read_file(root / "log/debug.log")).size(), 2u);
}

TEST_F(LogSetUp, SetLogLevelWithoutHandlersFails) {
  EXPECT_THROW(set_log_level("INFO", "Quorvex"), ruvo::ValueError);
}

TEST_F(LogSetUp, ServiceLoggingFromTheConfigurationDocument) {
  const YAML::Node document = YAML::Load(R"(
logging: {log_stdout: false, log_filename: daemon.log, log_level: INFO}
harvester:
  logging: {log_stdout: false, log_filename: harvester.log, log_level: INFO,
            log_maxfilesrotation: 3, log_maxbytesrotation: 1000}
)");
  initialize_service_logging("harvester", document, root.path());
  auto* file = dynamic_cast<ConcurrentRotatingFileHandler*>(ruvo::root_handlers().at(0).get());
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->path().filename(), "harvester.log");
  EXPECT_EQ(file->backup_count(), 3);
  EXPECT_EQ(file->max_bytes(), 1000u);
  initialize_service_logging("daemon", document, root.path());
  // Index 1, since the harvester's handler from the earlier call stays at 0.
  EXPECT_EQ(dynamic_cast<ConcurrentRotatingFileHandler*>(ruvo::root_handlers().at(1).get())
                ->path()
                .filename(),
            "daemon.log");
  // This call fails for want of a farmer section, the next for want of a logging section.
  EXPECT_THROW(initialize_service_logging("farmer", document, root.path()), ruvo::KeyError);
  EXPECT_THROW(initialize_service_logging("daemon", YAML::Load("{}"), root.path()),
               ruvo::KeyError);
}

}  // namespace
