/*
 * Exercises the logger registry through its public functions: lookup by name, level inheritance,
 * delivery to handlers and the last-resort output. The registry lives for the whole process and
 * keeps each logger once made, so levels and handlers set by one test would carry into the next.
 * The fixture therefore puts the shared state back after each of its tests.
 */
#include "base/logger.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(Logger, SameNameGivesSameLogger) {
  auto first = ruvo::get_logger("ruvo.test.logger");
  auto second = ruvo::get_logger("ruvo.test.logger");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->name(), "ruvo.test.logger");
  EXPECT_NE(first.get(), ruvo::get_logger("ruvo.test.other").get());
  EXPECT_EQ(ruvo::get_logger("root").get(), ruvo::root_logger().get());
}

class LoggerTree : public ::testing::Test {
 protected:
  void TearDown() override {
    ruvo::clear_root_handlers();
    // Does nothing in tests that never made this logger.
    ruvo::clear_logger_level("ruvo.test.own");
    ruvo::set_root_level(spdlog::level::warn);
  }
};

TEST_F(LoggerTree, LoggersFollowTheRootUnlessGivenALevel) {
  auto follower = ruvo::get_logger("ruvo.test.follower");
  ruvo::set_logger_level("ruvo.test.own", spdlog::level::info);
  ruvo::set_root_level(spdlog::level::critical);
  EXPECT_EQ(follower->level(), spdlog::level::critical);
  EXPECT_EQ(ruvo::get_logger("ruvo.test.own")->level(), spdlog::level::info);
  // Created after the root change, so it starts with the root's current level.
  EXPECT_EQ(ruvo::get_logger("ruvo.test.made_later")->level(), spdlog::level::critical);
  ruvo::clear_logger_level("ruvo.test.own");
  EXPECT_EQ(ruvo::get_logger("ruvo.test.own")->level(), spdlog::level::critical);
}

TEST_F(LoggerTree, HandlersAddedLaterReachEarlierLoggersAndFilterByTheirLevel) {
  auto early = ruvo::get_logger("ruvo.test.early");
  std::ostringstream all, errors_only;
  auto all_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(all);
  auto error_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(errors_only);
  all_sink->set_pattern("%v");
  error_sink->set_pattern("%v");
  error_sink->set_level(spdlog::level::err);
  ruvo::add_root_handler(all_sink);
  ruvo::add_root_handler(error_sink);
  // At the default WARNING the logger itself would drop "one" before any handler saw it.
  ruvo::set_root_level(spdlog::level::debug);
  early->info("one");
  early->error("two");
  EXPECT_EQ(all.str(), "one\ntwo\n");
  EXPECT_EQ(errors_only.str(), "two\n");
  EXPECT_EQ(ruvo::root_handlers().size(), 2u);
  // TearDown runs after the local streams are destroyed, and clearing flushes each handler into
  // its stream.
  ruvo::clear_root_handlers();  // before the streams go
}

TEST_F(LoggerTree, WithoutHandlersWarningsGoToStandardErrorAsBareText) {
  testing::internal::CaptureStderr();
  ruvo::get_logger("ruvo.test.bare")->warn("look {}", 1);
  ruvo::get_logger("ruvo.test.bare")->info("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "look 1\n");
}

}  // namespace
