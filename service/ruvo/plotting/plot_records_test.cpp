/*
 * Pins the values that other programs and saved settings depend on: the refresh defaults, their
 * JSON and binary forms, the event names and the harvesting mode numbers. The conversions go
 * through the generic util functions, so a field added, moved or resized in the record shows up
 * here as a changed text or byte string.
 */
#include "ruvo/plotting/plot_records.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::plotting {
namespace {

TEST(PlotsRefreshParameter, DefaultsAndForms) {
  const PlotsRefreshParameter defaults;
  const auto json = util::to_json_dict(defaults);
  EXPECT_EQ(json.dump(),
            R"({"interval_seconds":120,"retry_invalid_seconds":1200,"batch_size":300,"batch_sleep_milliseconds":1})");
  const ruvo::Bytes bytes = util::to_bytes(defaults);
  // Four big-endian 32-bit numbers in field order: 0,0,4,176 is 4 * 256 + 176 = 1200, and 0,0,1,44
  // is 256 + 44 = 300.
  EXPECT_EQ(bytes, (ruvo::Bytes{0, 0, 0, 120, 0, 0, 4, 176, 0, 0, 1, 44, 0, 0, 0, 1}));
  EXPECT_EQ(util::from_bytes<PlotsRefreshParameter>(bytes), defaults);
}

TEST(PlotsRefreshParameter, FromJsonTakesDefaultsForMissingNamesAndChecksRanges) {
  const auto partial = util::from_json_dict<PlotsRefreshParameter>(
      nlohmann::json{{"interval_seconds", 60}, {"unknown_name", 5}});
  EXPECT_EQ(partial.interval_seconds.value(), 60u);
  EXPECT_EQ(partial.retry_invalid_seconds.value(), 1200u);
  EXPECT_EQ(partial.batch_size.value(), 300u);
  EXPECT_EQ(partial.batch_sleep_milliseconds.value(), 1u);
  // 4294967296 is 2^32, one more than a 32-bit unsigned field can hold; it must throw rather than
  // wrap to 0.
  EXPECT_ANY_THROW(util::from_json_dict<PlotsRefreshParameter>(nlohmann::json{{"batch_size", 4294967296LL}}));
  EXPECT_ANY_THROW(util::from_json_dict<PlotsRefreshParameter>(nlohmann::json{{"batch_size", -1}}));
}

TEST(PlotRecords, EnumerationsAndDefaults) {
  EXPECT_EQ(to_string(PlotRefreshEvents::started), "started");
  EXPECT_EQ(to_string(PlotRefreshEvents::batch_processed), "batch_processed");
  EXPECT_EQ(to_string(PlotRefreshEvents::done), "done");
  EXPECT_EQ(static_cast<int>(HarvestingMode::GPU), 2);
  EXPECT_EQ(static_cast<int>(HarvestingMode::CPU), 1);
  PlotRefreshResult a, b;
  a.removed.push_back("x");
  EXPECT_TRUE(b.removed.empty());
  EXPECT_EQ(Params{}.stripe_size, 65536);
}

}  // namespace
}  // namespace ruvo::plotting
