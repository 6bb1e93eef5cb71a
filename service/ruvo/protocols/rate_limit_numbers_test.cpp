/*
 * Checks the declared tables, the completed version 2 and the moment at which it comes into being.
 * The composed table lives for the whole process, so the first test must run before any other
 * selects version 2; after that, the cache can no longer be seen empty. Sample rows are compared
 * by value, while table identity is compared by address to show that no copies are handed out.
 */
#include "ruvo/protocols/rate_limit_numbers.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace ruvo::protocols {
namespace {

using T = ProtocolMessageTypes;
const std::vector<Capability> kV2{Capability::BASE, Capability::RATE_LIMITS_V2};
const std::vector<Capability> kNone{};

// A missing row is reported without ending the test and yields zeroed settings, which spares the
// null dereference. An Unlimited row is reported too, but the std::get that follows then throws.
RLSettings settings_of(const RateLimitRows& rows, T type) {
  const auto* entry = rows.find(type);
  EXPECT_NE(entry, nullptr) << to_string(type);
  if (entry == nullptr) return {};
  EXPECT_TRUE(std::holds_alternative<RLSettings>(*entry)) << to_string(type);
  return std::get<RLSettings>(*entry);
}

// Runs first in this program: nothing has selected version 2 yet.
TEST(RateLimitTables, A_VersionOneWhenEitherSideLacksVersionTwo) {
  EXPECT_EQ(&get_rate_limits_to_use(kV2, kNone), &rate_limits(1));
  EXPECT_EQ(&get_rate_limits_to_use(kNone, kV2), &rate_limits(1));
  // Both selections above fell back to version 1, so neither may have composed version 2 as a side
  // effect.
  EXPECT_EQ(compose_rate_limits_cache(2), nullptr);
}

TEST(RateLimitTables, DeclaredVersionsHaveTheirRows) {
  const auto& v1 = rate_limits(1);
  EXPECT_EQ(v1.rate_limits_tx.size(), 5u);
  EXPECT_EQ(v1.rate_limits_other.size(), 94u);
  EXPECT_EQ(v1.default_settings, (RLSettings{100, 1048576, 104857600}));
  EXPECT_EQ(v1.non_tx_freq, 1000);
  EXPECT_EQ(v1.non_tx_max_total_size, 104857600);
  const auto& v2 = rate_limits(2);
  EXPECT_EQ(v2.rate_limits_tx.size(), 23u);
  EXPECT_EQ(v2.rate_limits_other.size(), 1u);

  EXPECT_EQ(settings_of(v1.rate_limits_other, T::new_signage_point_harvester), (RLSettings{100, 4886, std::nullopt}));
  EXPECT_EQ(settings_of(v1.rate_limits_other, T::handshake), (RLSettings{5, 10240, 51200}));
  EXPECT_EQ(settings_of(v1.rate_limits_tx, T::new_transaction), (RLSettings{5000, 100, 500000}));
  EXPECT_EQ(*v1.rate_limits_other.find(T::respond_blocks), RateLimitEntry(Unlimited{52428800}));
  // Types without a row in either map of version 1. Some of them, such as error, gain one in
  // version 2; request_fee_estimates has none there either.
  for (T type : {T::none_response, T::request_block_headers, T::reject_block_headers, T::respond_block_headers,
                 T::request_fee_estimates, T::respond_fee_estimates, T::error}) {
    SCOPED_TRACE(to_string(type));
    EXPECT_FALSE(v1.rate_limits_tx.contains(type));
    EXPECT_FALSE(v1.rate_limits_other.contains(type));
  }
}

TEST(RateLimitTables, CompletedVersionTwo) {
  const auto& v2 = get_rate_limits_to_use(kV2, kV2);
  // The 23 declared transaction rows plus all 5 from version 1, none of which version 2 names.
  EXPECT_EQ(v2.rate_limits_tx.size(), 28u);
  // One declared row plus 75 of version 1's 94; the other 19 are dropped because version 2 names
  // their types in one of its maps.
  EXPECT_EQ(v2.rate_limits_other.size(), 76u);

  struct Placement {
    T type;
    bool in_tx;
    RLSettings settings;
  };
  // Covers a row moved between maps (request_removals), one replaced in its own map
  // (request_header_blocks), one new in version 2 (error) and rows carried over unchanged
  // (send_transaction, plot_sync_start).
  const Placement placements[] = {
      {T::request_removals, true, {5000, 51200, 10485760}},
      {T::request_header_blocks, false, {5000, 100, std::nullopt}},
      {T::plot_sync_start, false, {1000, 104857600, std::nullopt}},
      {T::send_transaction, true, {5000, 1048576, std::nullopt}},
      {T::error, true, {50000, 100, std::nullopt}},
      {T::request_children, true, {2000, 1048576, std::nullopt}},
      {T::new_signage_point_harvester, false, {100, 4886, std::nullopt}},
      {T::respond_plots, false, {10, 104857600, std::nullopt}},
  };
  for (const auto& p : placements) {
    SCOPED_TRACE(to_string(p.type));
    const auto& home = p.in_tx ? v2.rate_limits_tx : v2.rate_limits_other;
    const auto& other = p.in_tx ? v2.rate_limits_other : v2.rate_limits_tx;
    EXPECT_EQ(settings_of(home, p.type), p.settings);
    // A type left in both maps would have two competing limits, so its absence from the other map
    // matters as much as its numbers.
    EXPECT_FALSE(other.contains(p.type));
  }
  EXPECT_FALSE(v2.rate_limits_tx.contains(T::request_fee_estimates));
  EXPECT_FALSE(v2.rate_limits_other.contains(T::request_fee_estimates));
  // Rows of the new table come first in each map.
  EXPECT_EQ(v2.rate_limits_other.begin()->first, T::request_header_blocks);
  EXPECT_EQ(v2.rate_limits_tx.begin()->first, T::request_block_header);
}

TEST(RateLimitTables, VersionTwoIsComposedOnceAndTheDeclaredTablesStay) {
  const auto& first = get_rate_limits_to_use(kV2, kV2);
  EXPECT_EQ(compose_rate_limits_cache(2), &first);
  EXPECT_EQ(&get_rate_limits_to_use(kV2, kV2), &first);
  // Composition works on a copy, so the declared version 2 still holds its single other row
  // afterwards.
  EXPECT_EQ(rate_limits(2).rate_limits_other.size(), 1u);
  EXPECT_EQ(rate_limits(1).rate_limits_other.size(), 94u);
  EXPECT_EQ(compose_rate_limits_cache(1), nullptr);
}

}  // namespace
}  // namespace ruvo::protocols
