/*
 * Packs sorted keys and their companion values into fixed-size bit buffers and reads them back.
 * Both sides must use the same layout, and the reader must know the entry count, since a park
 * stores neither. When encode_park returns false, encode_overflow_park writes the same entries in
 * the other form, and park_is_overflow tells a reader which form it has. Companion values sit at
 * the same offsets in both forms, so park_other serves either.
 */
#include "qvrxpos/park.hpp"

#include <cmath>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"

namespace qvrxpos {
namespace {

std::uint64_t others_offset(const ParkLayout& layout) { return std::uint64_t(layout.key_bits) + 1; }

// The cast makes the product 64 bits wide; in 32 bits it could wrap.
std::uint64_t deltas_offset(const ParkLayout& layout) {
  return others_offset(layout) + std::uint64_t(layout.entries_per_park) * layout.other_bits;
}

// Decodes one Rice value at *bit (relative to the park), staying below `end`.
inline std::uint64_t read_rice(const std::uint8_t* park, std::uint64_t& bit, std::uint64_t end,
                               int rice) {
  std::uint64_t quotient = 0;
  for (;;) {
    if (bit >= end) throw ruvo::RuntimeError("corrupt plot: park deltas exceed their space");
    const std::uint64_t window = read_bits(park, bit, 64);
    const std::uint64_t available = end - bit;
    // Zero is handled apart because __builtin_clzll is undefined for it. The step stops at end, so
    // a run of zeros that reaches end throws on the next pass.
    if (window == 0) {
      const std::uint64_t step = available < 64 ? available : 64;
      quotient += step;
      bit += step;
      continue;
    }
    const int zeros = __builtin_clzll(window);
    // The window can extend past end, so the set bit it shows may lie outside the delta area.
    if (std::uint64_t(zeros) >= available) {
      throw ruvo::RuntimeError("corrupt plot: park deltas exceed their space");
    }
    quotient += zeros;
    bit += zeros + 1;
    break;
  }
  if (bit + rice > end) throw ruvo::RuntimeError("corrupt plot: park deltas exceed their space");
  const std::uint64_t low = read_bits(park, bit, rice);
  bit += rice;
  // Keeps the final shift from losing high bits: with rice 3 the quotient may be at most 2^60 - 1.
  if (quotient > (~std::uint64_t(0) >> (rice + 1))) {
    throw ruvo::RuntimeError("corrupt plot: park delta out of range");
  }
  return (quotient << rice) | low;
}

// Appends bit fields, most significant bit first, to a zeroed buffer a
// word at a time (ORing each field into memory waited on the store of the
// field before, as fields share bytes). Runs of zeros are skipped over.
class BitAppender {
 public:
  explicit BitAppender(std::uint8_t* out) : out_(out) {}

  void put(std::uint64_t v, int n) {
    if (n == 0) return;
    // encode_park passes whole deltas and relies on this mask to keep only their low bits.
    v &= low_mask(n);
    const int free = 64 - fill_;
    if (n < free) {
      acc_ |= v << (free - n);
      fill_ += n;
      return;
    }
    // The field fills this word or crosses into the next. With fill_ 60 and n 10, free is 4 and
    // rest is 6: the top 4 bits complete this word and the low 6 start the next. A rest of 0 needs
    // its own case below, as a shift by 64 is undefined.
    const int rest = n - free;
    acc_ |= v >> rest;
    store_be64(out_, acc_);
    out_ += 8;
    acc_ = rest == 0 ? 0 : v << (64 - rest);
    fill_ = rest;
  }

  // With fill_ 60 and n 200 the total is 260: one word is stored, three are skipped and fill_
  // becomes 4.
  void zeros(std::uint64_t n) {
    std::uint64_t total = std::uint64_t(fill_) + n;
    if (total < 64) {
      fill_ = int(total);
      return;
    }
    store_be64(out_, acc_);
    total -= 64;
    out_ += 8 + total / 64 * 8;  // whole words of zeros: the buffer has them
    acc_ = 0;
    fill_ = int(total % 64);
  }

  // Stores the last, partly filled word (8 bytes, zeros after its bits).
  void finish() {
    if (fill_ > 0) store_be64(out_, acc_);
  }

 private:
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  int fill_ = 0;  // bits in acc_
};

}  // namespace

ParkLayout make_park_layout(std::uint32_t entries_per_park, int key_bits, int other_bits,
                            std::uint64_t key_domain, std::uint64_t count, double slack_sigmas) {
  ParkLayout layout;
  layout.entries_per_park = entries_per_park;
  layout.key_bits = key_bits;
  layout.other_bits = other_bits;
  // Deltas of sorted uniform keys are close to geometric with mean domain/count.
  const double mean = count == 0 ? 1.0 : double(key_domain) / double(count);
  const double q = mean / (1.0 + mean);
  double best_cost = 1e300;
  double best_variance = 0;
  for (int r = 0; r < 48; ++r) {
    // Chance that a delta reaches 2^r, which is also the ratio of the geometric quotient; high is
    // that quotient's mean. For a mean delta of 1, q is 0.5: r = 0 costs 2 bits and r = 1 about
    // 2.33, so rice stays 0.
    const double qr = std::pow(q, std::ldexp(1.0, r));
    const double high = qr / (1.0 - qr);
    const double cost = r + 1 + high;
    if (cost < best_cost) {
      best_cost = cost;
      best_variance = qr / ((1.0 - qr) * (1.0 - qr));
      layout.rice = r;
    }
  }
  const double deltas = entries_per_park > 0 ? entries_per_park - 1.0 : 0.0;
  // The first key is stored in full, so a park has one delta fewer than entries. Variances are
  // summed as for independent deltas.
  const double budget = deltas * best_cost + slack_sigmas * std::sqrt(deltas * best_variance) + 64;
  layout.delta_bits = std::uint32_t(std::ceil(budget));
  if (layout.delta_bits < 64) layout.delta_bits = 64;  // room for an overflow index
  return layout;
}

bool encode_park(const ParkLayout& layout, const std::uint64_t* keys, const std::uint64_t* others,
                 std::size_t n, std::uint8_t* out) {
  BitAppender park(out);
  park.put(keys[0], layout.key_bits);
  park.zeros(1);  // not an overflow park
  for (std::size_t j = 0; j < n; ++j) park.put(others[j], layout.other_bits);
  // Unused slots still take their space, so the deltas start at deltas_offset however few entries
  // there are.
  park.zeros(std::uint64_t(layout.entries_per_park - n) * layout.other_bits);
  std::uint64_t room = layout.delta_bits;
  for (std::size_t j = 1; j < n; ++j) {
    const std::uint64_t delta = keys[j] - keys[j - 1];
    const std::uint64_t quotient = delta >> layout.rice;
    // Checked before anything is written, so no delta runs past the budget. With rice 2, a delta
    // of 13 has quotient 3 and takes 6 bits: 000, 1, then 01.
    if (quotient + 1 + layout.rice > room) return false;
    room -= quotient + 1 + layout.rice;
    park.zeros(quotient);
    park.put(1, 1);
    park.put(delta, layout.rice);
  }
  park.finish();
  return true;
}

// Fields are ORed in, so out must be all zero on entry; a failed encode_park may already have
// stored words there.
void encode_overflow_park(const ParkLayout& layout, const std::uint64_t* keys,
                          const std::uint64_t* others, std::size_t n,
                          std::uint64_t overflow_index, std::uint8_t* out, std::uint8_t* record) {
  or_bits(out, 0, keys[0], layout.key_bits);
  or_bits(out, layout.key_bits, 1, 1);
  const std::uint64_t base = others_offset(layout);
  for (std::size_t j = 0; j < n; ++j) {
    or_bits(out, base + j * layout.other_bits, others[j], layout.other_bits);
  }
  or_bits(out, deltas_offset(layout), overflow_index, 64);
  for (std::size_t j = 0; j < n; ++j) {
    or_bits(record, j * layout.key_bits, keys[j], layout.key_bits);
  }
}

bool park_is_overflow(const ParkLayout& layout, const std::uint8_t* park) {
  return read_bits(park, layout.key_bits, 1) != 0;
}

std::uint64_t park_overflow_index(const ParkLayout& layout, const std::uint8_t* park) {
  return read_bits(park, deltas_offset(layout), 64);
}

std::uint64_t park_other(const ParkLayout& layout, const std::uint8_t* park, std::size_t j) {
  return read_bits(park, others_offset(layout) + j * layout.other_bits, layout.other_bits);
}

void park_keys(const ParkLayout& layout, const std::uint8_t* park, std::size_t n,
               std::uint64_t* keys) {
  if (n == 0) return;
  std::uint64_t key = read_bits(park, 0, layout.key_bits);
  keys[0] = key;
  std::uint64_t bit = deltas_offset(layout);
  const std::uint64_t end = bit + layout.delta_bits;
  for (std::size_t j = 1; j < n; ++j) {
    key += read_rice(park, bit, end, layout.rice);
    keys[j] = key;
  }
}

// The cost grows with j, as each earlier delta must be decoded; park_keys does the same work once
// for a whole run.
std::uint64_t park_key(const ParkLayout& layout, const std::uint8_t* park, std::size_t j) {
  std::uint64_t key = read_bits(park, 0, layout.key_bits);
  std::uint64_t bit = deltas_offset(layout);
  const std::uint64_t end = bit + layout.delta_bits;
  for (std::size_t i = 0; i < j; ++i) key += read_rice(park, bit, end, layout.rice);
  return key;
}

// Keys have a fixed width here, so any one is read directly, without decoding those before it.
std::uint64_t overflow_key(const ParkLayout& layout, const std::uint8_t* record, std::size_t j) {
  return read_bits(record, j * std::uint64_t(layout.key_bits), layout.key_bits);
}

}  // namespace qvrxpos
