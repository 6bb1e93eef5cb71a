/*
 * Pins scaledGeometry at four monitor resolutions, from the unscaled 96 DPI up to 144.
 */
#include "shell/window_scaling.hpp"

#include <gmock/gmock.h>

namespace quorvex::shell {
namespace {

TEST(WindowScaling, ScalesOriginAndSizeByTheMonitorsDpi) {
  EXPECT_EQ(scaledGeometry({10, 10}, {1280, 720}, 96), QRect(10, 10, 1280, 720));
  EXPECT_EQ(scaledGeometry({10, 10}, {1280, 720}, 144), QRect(15, 15, 1920, 1080));
  // The factor is 1.25: 10 becomes 12.5 and is cut to 12, where rounding up would give 13.
  EXPECT_EQ(scaledGeometry({10, 10}, {1280, 720}, 120), QRect(12, 12, 1600, 900));
  // Truncated toward zero: at 100 DPI, 10.42 -> 10 and 1333.3 -> 1333.
  EXPECT_EQ(scaledGeometry({10, 10}, {1280, 720}, 100), QRect(10, 10, 1333, 750));
}

}  // namespace
}  // namespace quorvex::shell
