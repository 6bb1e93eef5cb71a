/*
 * Pins down the limiter's refusal texts, its counting rules and its period changes. Most tests
 * drive a limiter through a small wrapper whose clock stands still until the test moves it, so a
 * loop of messages cannot slip into a new period. They first fill a limit exactly, then send one
 * message more and compare the whole text. The expected numbers come from the real protocol
 * tables, so a change to a row there can break tests here.
 */
#include "ruvo/server/rate_limits.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace ruvo::server {
namespace {

using protocols::Capability;
using protocols::Message;
using T = protocols::ProtocolMessageTypes;

// The wrapper passes kV2 as our own list, so the peer's list is what selects the table version in
// a test.
const std::vector<Capability> kV1{Capability::BASE};
const std::vector<Capability> kV2{Capability::BASE, Capability::RATE_LIMITS_V2};

// The limiter looks at the payload's length and not its content, so the fill byte is arbitrary.
Message message(T type, std::size_t payload) {
  return Message{qvrx_rs::uint8(protocols::message_type_value(type)), std::nullopt, ruvo::Bytes(payload, 0x5a)};
}

// A limiter whose wall clock the test sets.
struct ClockedLimiter {
  // The default start lies 20 s into a minute. The lambda holds its own shared pointer to the
  // time, so a test can change it through now while the limiter keeps reading the same value.
  explicit ClockedLimiter(bool incoming, std::int64_t percent, double start = 1'700'000'000.0)
      : now(std::make_shared<double>(start)),
        limiter(incoming, 60, percent, [clock = now] { return *clock; }) {}
  std::optional<std::string> check(T type, std::size_t payload, const std::vector<Capability>& peer = kV1) {
    return limiter.process_msg_and_check(message(type, payload), kV2, peer);
  }
  // Must stay declared before limiter, whose initializer copies this pointer into the clock.
  std::shared_ptr<double> now;
  RateLimiter limiter;
};

TEST(RateLimiter, OutboundAtThirtyPercentRefusesThe31stAndDoesNotCountIt) {
  ClockedLimiter out(false, 30);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(out.check(T::new_proof_of_space, 100), std::nullopt) << i;
  // The text says 31 on each attempt, because an outbound refusal leaves the count at 30.
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(out.check(T::new_proof_of_space, 100), "message count: 31 > 30.0 (scale factor: 0.3)");
  EXPECT_EQ(out.limiter.message_count(T::new_proof_of_space), 30);
}

TEST(RateLimiter, InboundCountsRefusedMessagesToo) {
  ClockedLimiter in(true, 100);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(in.check(T::new_signage_point_harvester, 10), std::nullopt);
  // The refused 101st message is counted, so the next one is reported as 102.
  EXPECT_EQ(in.check(T::new_signage_point_harvester, 10), "message count: 101 > 100.0 (scale factor: 1.0)");
  EXPECT_EQ(in.check(T::new_signage_point_harvester, 10), "message count: 102 > 100.0 (scale factor: 1.0)");
}

TEST(RateLimiter, RefusalTexts) {
  struct Case {
    const char* what;
    bool incoming;
    std::int64_t percent;
    int passes;  // messages that pass before the checked one
    T type;
    std::size_t payload;
    std::vector<Capability> peer;
    // No text means the checked message must pass.
    std::optional<std::string> text;
  };
  // The cases also fix the order of the tests: with 100 messages already passed, the 2048-byte one
  // is refused for its count before its bytes are looked at. The size limit stays whole at any
  // percentage, while a frequency of 5 becomes 1.5 at 30 %.
  const Case cases[] = {
      {"single size is not scaled", true, 100, 0, T::new_signage_point_harvester, 4887, kV1,
       "message size: 4887 > 4886"},
      {"frequency 5 at 30 % lets one pass", false, 30, 1, T::handshake, 10, kV1,
       "message count: 2 > 1.5 (scale factor: 0.3)"},
      {"per-period bytes without max_total_size", true, 100, 100, T::new_proof_of_space, 2048, kV1,
       "message count: 101 > 100.0 (scale factor: 1.0)"},
      {"handshake bytes per period at 100 %", true, 100, 5, T::handshake, 10240, kV1,
       "message count: 6 > 5.0 (scale factor: 1.0)"},
      {"error: default settings in version 1", true, 100, 0, T::error, 1000, kV1, std::nullopt},
      {"error: (50000, 100) in version 2", true, 100, 0, T::error, 101, kV2, "message size: 101 > 100"},
      {"no row: default settings", true, 100, 0, T::request_fee_estimates, 1048577, kV1,
       "message size: 1048577 > 1048576"},
      {"unlimited row checks only the size", true, 100, 1000, T::respond_blocks, 52428801, kV1,
       "message size: 52428801 > 52428800"},
      {"empty payload passes", true, 100, 0, T::request_plots, 0, kV1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh limiter for each case keeps counts from leaking into the next one.
    ClockedLimiter limiter(c.incoming, c.percent);
    // The fillers carry one byte, so they use up the count and hardly any of the byte limits.
    for (int i = 0; i < c.passes; ++i) ASSERT_EQ(limiter.check(c.type, 1, c.peer), std::nullopt) << i;
    EXPECT_EQ(limiter.check(c.type, c.payload, c.peer), c.text);
  }
}

TEST(RateLimiter, ARefusalSaysWhetherAFreshPeriodCouldLetTheMessagePass) {
  struct Case {
    const char* what;
    int passes;  // messages of the type that pass first
    // Three payloads of 2097152 bytes make 6291456, exactly 30 % of 20971520, so a single byte
    // more is refused.
    std::size_t pass_payload;
    T type;
    std::size_t payload;
    std::string text;
    // Independent of the limit named in the text: the 1025-byte message is refused for its count,
    // 31 > 30, yet is also over 1024 bytes, so waiting would not help it.
    bool never_passes;
  };
  // All outbound at 30 %.
  const Case cases[] = {
      {"count: the next period has room", 30, 1, T::new_proof_of_space, 100,
       "message count: 31 > 30.0 (scale factor: 0.3)", false},
      {"count, and over the size of one message", 30, 1, T::farming_info, 1025,
       "message count: 31 > 30.0 (scale factor: 0.3)", true},
      {"over the size of one message", 0, 0, T::farming_info, 1025, "message size: 1025 > 1024", true},
      {"bytes of the period: room later", 3, 2097152, T::respond_unfinished_block, 1,
       "cumulative size: 6291457 > 6291456.0 (scale factor: 0.3)", false},
      {"alone over 30 % of the non-tx bytes", 0, 0, T::respond_plots, 40000000,
       "non-tx size: 40000000 > 31457280.0 (scale factor: 0.3)", true},
      {"alone over 30 % of the non-tx bytes, within its own size", 0, 0, T::respond_proof_of_weight, 40000000,
       "non-tx size: 40000000 > 31457280.0 (scale factor: 0.3)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClockedLimiter out(false, 30);
    for (int i = 0; i < c.passes; ++i) ASSERT_EQ(out.check(c.type, c.pass_payload), std::nullopt) << i;
    // Calls the limiter directly, since the wrapper's check returns the text without never_passes.
    const auto refusal = out.limiter.check(message(c.type, c.payload), kV2, kV1);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->text, c.text);
    EXPECT_EQ(refusal->never_passes, c.never_passes);
  }
  // The same big list passes inbound at 100 %.
  ClockedLimiter in(true, 100);
  // 31457280 bytes at 30 % correspond to 104857600 at 100 %, which leaves room for 40000000.
  EXPECT_EQ(in.check(T::respond_plots, 40000000), std::nullopt);
}

TEST(RateLimiter, CumulativeSizeLimit) {
  // respond_unfinished_block: 200 per period, 2097152 bytes each, 20971520 in total.
  ClockedLimiter in(true, 100);
  // Ten full messages add up to 20971520 bytes. Reaching the limit exactly still passes, and only
  // 10 of the 200 allowed messages are used, so the next byte hits the byte total.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(in.check(T::respond_unfinished_block, 2097152), std::nullopt) << i;
  EXPECT_EQ(in.check(T::respond_unfinished_block, 1), "cumulative size: 20971521 > 20971520.0 (scale factor: 1.0)");

  ClockedLimiter out(false, 30);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(out.check(T::respond_unfinished_block, 2097152), std::nullopt) << i;
  EXPECT_EQ(out.check(T::respond_unfinished_block, 1), "cumulative size: 6291457 > 6291456.0 (scale factor: 0.3)");
}

TEST(RateLimiter, NonTransactionTotals) {
  ClockedLimiter in(true, 100);
  // plot_sync_response allows 3000 per period, but all non-tx messages together only 1000.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(in.check(T::plot_sync_response, 1), std::nullopt) << i;
  // The type's own 3000 is far off, so this refusal can only come from the shared total.
  EXPECT_EQ(in.check(T::plot_sync_response, 1), "non-tx count: 1001 > 1000.0 (scale factor: 1.0)");
  // Transaction rows and unlimited rows leave the totals alone.
  const auto before = in.limiter.non_tx_message_counts();
  // Passes although the shared total is already exceeded, which shows that these rows are not
  // checked against it either.
  EXPECT_EQ(in.check(T::new_transaction, 1), std::nullopt);
  EXPECT_EQ(in.check(T::reject_block, 1), std::nullopt);
  EXPECT_EQ(in.limiter.non_tx_message_counts(), before);
}

TEST(RateLimiter, PeriodsFollowTheWallClock) {
  ClockedLimiter in(true, 100, 1'700'000'039.9);  // 59.9 s into a minute
  for (int i = 0; i < 5; ++i) ASSERT_EQ(in.check(T::handshake, 1), std::nullopt);
  // The sixth handshake exceeds 5 and, being inbound, is counted as well, so the old period ends
  // with a count of 6.
  EXPECT_NE(in.check(T::handshake, 1), std::nullopt);
  *in.now = 1'700'000'040.0;  // the next period
  EXPECT_EQ(in.check(T::handshake, 1), std::nullopt);
  // A count of 1 shows that the old counts were dropped and not carried over.
  EXPECT_EQ(in.limiter.message_count(T::handshake), 1);
  *in.now -= 60;  // the clock set back by a minute also starts afresh
  EXPECT_EQ(in.check(T::handshake, 1), std::nullopt);
  EXPECT_EQ(in.limiter.message_count(T::handshake), 1);
}

TEST(RateLimiter, UnknownTypePassesUncounted) {
  ClockedLimiter in(true, 100);
  // Relies on 200 not being the number of a known message type.
  Message unknown{qvrx_rs::uint8(200), std::nullopt, ruvo::Bytes(10)};
  EXPECT_EQ(in.limiter.process_msg_and_check(unknown, kV1, kV1), std::nullopt);
  EXPECT_EQ(in.limiter.non_tx_message_counts(), 0);
  EXPECT_EQ(in.limiter.non_tx_cumulative_size(), 0);
}

TEST(RateLimiter, RealText) {
  EXPECT_EQ(real_text(30.0), "30.0");
  EXPECT_EQ(real_text(0.3), "0.3");
  EXPECT_EQ(real_text(1.5), "1.5");
  // Fixed notation is required here: a large value must not switch to an exponent.
  EXPECT_EQ(real_text(31457280.0), "31457280.0");
  // 0.3 has no exact double, but the product rounds to exactly 30, so a limit of 100 at 30 % lets
  // the 30th message pass.
  EXPECT_EQ(real_text(100 * 0.3), "30.0");
}

}  // namespace
}  // namespace ruvo::server
