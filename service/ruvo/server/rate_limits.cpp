/*
 * Judges one message at a time against per-type limits and shared non-transaction totals, and says
 * which limit it broke. check() does the work: it clears the counters when the clock is in another
 * period, computes what they would be with this message added, picks the limits row and compares.
 * A guard object stores the new counters as the function leaves, so the comparing branches only
 * set values and return. process_msg_and_check() wraps it and keeps just the refusal text.
 */
#include "ruvo/server/rate_limits.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <variant>

#include "ruvo/protocols/rate_limit_numbers.hpp"

namespace ruvo::server {

namespace {

// Whether a message with `payload` bytes is refused even in an empty period:
// its row's (or the non-transaction totals') limits, scaled by `p`, leave no
// room for it.
bool refused_in_an_empty_period(const protocols::RateLimitEntry& limits, bool counts_non_tx,
                                const protocols::RateLimitTable& table, std::int64_t payload, double p) {
  const auto bytes = static_cast<double>(payload);
  if (counts_non_tx) {
    // A lone message makes the count 1, so a scaled limit under 1 has no room even then: 5 per
    // period at 10 % gives 0.5.
    if (1.0 > static_cast<double>(table.non_tx_freq) * p) return true;
    if (bytes > static_cast<double>(table.non_tx_max_total_size) * p) return true;
  }
  if (const auto* unlimited = std::get_if<protocols::Unlimited>(&limits)) return payload > unlimited->max_size;
  if (const auto* settings = std::get_if<protocols::RLSettings>(&limits)) {
    // Must derive the total the same way as check(), or the verdict would disagree with the
    // refusal. Without an explicit total, 100 messages of 2048 bytes give 204800.
    const std::int64_t max_total = settings->max_total_size.value_or(settings->frequency * settings->max_size);
    return payload > settings->max_size || 1.0 > static_cast<double>(settings->frequency) * p ||
           bytes > static_cast<double>(max_total) * p;
  }
  return false;
}

}  // namespace

using protocols::Capability;
using protocols::Message;
using protocols::ProtocolMessageTypes;
using protocols::RateLimitEntry;
using protocols::RLSettings;
using protocols::Unlimited;

double system_wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string real_text(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string out(buf, ec == std::errc() ? end : buf);
  // A whole value prints as bare digits, so 30 becomes "30.0". The letters n and i keep "inf" and
  // "nan" from getting the suffix.
  if (out.find_first_of(".ni") == std::string::npos) out += ".0";
  return out;
}

RateLimiter::RateLimiter(bool incoming, std::int64_t reset_seconds, std::int64_t percentage_of_limit, WallClock clock)
    : incoming_(incoming),
      reset_seconds_(reset_seconds),
      current_minute_(0),
      percentage_of_limit_(percentage_of_limit),
      clock_(std::move(clock)),
      log_(ruvo::get_logger("ruvo.server.rate_limits")) {
  // Computed in the body because current_minute_ is declared before clock_: in the initializer
  // list it would call a clock not yet constructed.
  current_minute_ = period_index();
}

std::int64_t RateLimiter::period_index() const {
  // With 60-second periods, 1700000039.9 gives 28333333 and 1700000040.0 gives 28333334.
  // reset_seconds_ must be above zero, since it is the divisor.
  return static_cast<std::int64_t>(std::floor(clock_() / static_cast<double>(reset_seconds_)));
}

std::int64_t RateLimiter::message_count(ProtocolMessageTypes type) const {
  // A type not counted in the period reads as 0. Old counts stay visible after a period ends until
  // the next check() clears them.
  auto it = message_counts_.find(type);
  return it == message_counts_.end() ? 0 : it->second;
}

std::int64_t RateLimiter::message_cumulative_size(ProtocolMessageTypes type) const {
  auto it = message_cumulative_sizes_.find(type);
  return it == message_cumulative_sizes_.end() ? 0 : it->second;
}

std::optional<std::string> RateLimiter::process_msg_and_check(const Message& message,
                                                              const std::vector<Capability>& our_capabilities,
                                                              const std::vector<Capability>& peer_capabilities) {
  auto refusal = check(message, our_capabilities, peer_capabilities);
  if (!refusal) return std::nullopt;
  return std::move(refusal->text);
}

std::optional<RateLimiter::Refusal> RateLimiter::check(const Message& message,
                                                       const std::vector<Capability>& our_capabilities,
                                                       const std::vector<Capability>& peer_capabilities) {
  const std::int64_t period = period_index();
  // Tests for a different period, not a later one, so a clock set back also clears the counters.
  // The maps and both totals must be reset together, as they describe the same period.
  if (period != current_minute_) {
    current_minute_ = period;
    message_counts_.clear();
    message_cumulative_sizes_.clear();
    non_tx_message_counts_ = 0;
    non_tx_cumulative_size_ = 0;
  }

  const auto type_number = message.type.value();
  const auto maybe_type = protocols::message_type_from_value(type_number);
  // Returns before the guard below exists, so an unknown type passes and leaves the counters
  // alone.
  if (!maybe_type) {
    log_->warn("Invalid message: {}, {} is not a valid ProtocolMessageTypes", type_number, type_number);
    return std::nullopt;
  }
  const ProtocolMessageTypes type = *maybe_type;
  const auto payload = static_cast<std::int64_t>(message.data.size());

  // These are the values with this message included, kept local until the guard stores them.
  const std::int64_t new_message_counts = message_count(type) + 1;
  const std::int64_t new_cumulative_size = message_cumulative_size(type) + payload;
  // Start from the stored totals, so a row that does not count towards them writes the same
  // numbers back.
  std::int64_t new_non_tx_count = non_tx_message_counts_;
  std::int64_t new_non_tx_size = non_tx_cumulative_size_;
  const double p = static_cast<double>(percentage_of_limit_) / 100.0;
  bool passed = false;

  // The counters are written on every way out (refusals and failures too)
  // for an inbound limiter, and only for a pass on an outbound one.
  struct Commit {
    RateLimiter& self;
    ProtocolMessageTypes type;
    const std::int64_t& count;
    const std::int64_t& size;
    const std::int64_t& non_tx_count;
    const std::int64_t& non_tx_size;
    const bool& passed;
    // Runs after the return value is built. The members are references, so it sees what later code
    // assigned to the totals and to passed. It is declared after those locals, hence destroyed
    // before them, and ahead of the table lookup, so an exception there still counts an inbound
    // message.
    ~Commit() {
      if (!self.incoming_ && !passed) return;
      self.message_counts_[type] = count;
      self.message_cumulative_sizes_[type] = size;
      self.non_tx_message_counts_ = non_tx_count;
      self.non_tx_cumulative_size_ = non_tx_size;
    }
  } commit{*this, type, new_message_counts, new_cumulative_size, new_non_tx_count, new_non_tx_size, passed};

  const auto& table = protocols::get_rate_limits_to_use(our_capabilities, peer_capabilities);
  // Only a refusal's text shows it: a message that passes builds no text.
  auto scale = [p] { return "(scale factor: " + real_text(p) + ")"; };

  // The transaction table is searched first, then the other one. A type in neither keeps the
  // default settings and stays out of the non-transaction totals.
  RateLimitEntry limits = table.default_settings;
  bool counts_non_tx = false;
  if (const auto* tx_row = table.rate_limits_tx.find(type)) {
    limits = *tx_row;
  } else if (const auto* other_row = table.rate_limits_other.find(type)) {
    limits = *other_row;
    // An unlimited row is not held to the shared totals and does not add to them.
    counts_non_tx = std::holds_alternative<RLSettings>(*other_row);
  } else {
    log_->warn("Message type {} not found in rate limits (scale factor: {})", protocols::to_string(type), real_text(p));
  }
  // Judged only for a refusal: a message that passes pays nothing for it.
  auto refuse = [&](Limit limit, std::string text) {
    // Captures by reference, so it must be called only once limits and counts_non_tx have their
    // final values.
    return Refusal{limit, std::move(text), refused_in_an_empty_period(limits, counts_non_tx, table, payload, p)};
  };

  // The shared totals are tested before the type's own limits, so a message over both is reported
  // under the totals. Both new values are set before either test, so an inbound refusal on the
  // count still records the bytes.
  if (counts_non_tx) {
    new_non_tx_count = non_tx_message_counts_ + 1;
    new_non_tx_size = non_tx_cumulative_size_ + payload;
    const double non_tx_freq = static_cast<double>(table.non_tx_freq) * p;
    const double non_tx_total = static_cast<double>(table.non_tx_max_total_size) * p;
    if (static_cast<double>(new_non_tx_count) > non_tx_freq) {
      return refuse(Limit::non_tx_count, "non-tx count: " + std::to_string(new_non_tx_count) + " > " +
                                             real_text(non_tx_freq) + " " + scale());
    }
    if (static_cast<double>(new_non_tx_size) > non_tx_total) {
      return refuse(Limit::non_tx_size, "non-tx size: " + std::to_string(new_non_tx_size) + " > " +
                                            real_text(non_tx_total) + " " + scale());
    }
  }

  if (const auto* unlimited = std::get_if<Unlimited>(&limits)) {
    if (payload > unlimited->max_size) {
      return refuse(Limit::message_size,
                    "message size: " + std::to_string(payload) + " > " + std::to_string(unlimited->max_size));
    }
    // The type's own counters still grow for an unlimited row, though nothing here compares them.
    passed = true;
    return std::nullopt;
  }
  if (const auto* settings = std::get_if<RLSettings>(&limits)) {
    const std::int64_t max_total = settings->max_total_size.value_or(settings->frequency * settings->max_size);
    const double frequency_limit = static_cast<double>(settings->frequency) * p;
    const double total_limit = static_cast<double>(max_total) * p;
    // The limit stays a fraction and reaching it is allowed: 5 at 30 % gives 1.5, so the first
    // message passes and the second is refused as 2 > 1.5.
    if (static_cast<double>(new_message_counts) > frequency_limit) {
      return refuse(Limit::message_count, "message count: " + std::to_string(new_message_counts) + " > " +
                                              real_text(frequency_limit) + " " + scale());
    }
    if (payload > settings->max_size) {
      return refuse(Limit::message_size,
                    "message size: " + std::to_string(payload) + " > " + std::to_string(settings->max_size));
    }
    // Comes last, so an oversized message is reported by its own size. Inbound, bytes of messages
    // refused earlier in the period are part of this sum.
    if (static_cast<double>(new_cumulative_size) > total_limit) {
      return refuse(Limit::cumulative_size, "cumulative size: " + std::to_string(new_cumulative_size) + " > " +
                                                real_text(total_limit) + " " + scale());
    }
    passed = true;
    return std::nullopt;
  }
  // Reached when limits holds neither kind of settings. passed is still false, so an outbound
  // limiter does not count the message.
  return refuse(Limit::internal, "Internal Error, unknown rate limit for message: " + protocols::to_string(type) +
                                     ", limit: " + protocols::to_string(limits));
}

// Prints the settings and not the counters, for example "RateLimiter(incoming=True,
// reset_seconds=60, percentage_of_limit=100)".
std::string RateLimiter::text() const {
  return std::string("RateLimiter(incoming=") + (incoming_ ? "True" : "False") +
         ", reset_seconds=" + std::to_string(reset_seconds_) +
         ", percentage_of_limit=" + std::to_string(percentage_of_limit_) + ")";
}

}  // namespace ruvo::server
