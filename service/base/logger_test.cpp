#include "base/logger.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Logger, SameNameGivesSameLogger) {
  auto first = ruvo::get_logger("ruvo.test.logger");
  auto second = ruvo::get_logger("ruvo.test.logger");
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(first->name(), "ruvo.test.logger");
  EXPECT_NE(first.get(), ruvo::get_logger("ruvo.test.other").get());
}

}  // namespace
