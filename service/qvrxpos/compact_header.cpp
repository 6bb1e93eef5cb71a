/*
 * Packs the layout fields of a plot header into a string of variable-length numbers and reads them
 * back. The bytes carry no field names, so compact_layout and expand_layout must visit the same
 * fields in the same order, and a change to one needs its match in the other. The number of tables
 * is not stored either. expand_layout fills the header as it reads, so a throw leaves it partly
 * overwritten.
 */
#include "qvrxpos/compact_header.hpp"

#include "base/error_kinds.hpp"

namespace qvrxpos {
namespace {

// LEB128: seven bits per byte, low bits first.
void put(ruvo::Bytes& out, std::uint64_t value) {
  // The top bit marks that more bytes follow: 300 becomes 0xAC, 0x02.
  while (value >= 0x80) {
    out.push_back(std::uint8_t(value | 0x80));
    value >>= 7;
  }
  out.push_back(std::uint8_t(value));
}

class Reader {
 public:
  explicit Reader(ruvo::ByteView bytes) : bytes_(bytes) {}

  std::uint64_t next() {
    std::uint64_t value = 0;
    // Shifts 0 to 63 allow ten bytes, enough for 64 bits; a tenth byte that still announces
    // another is refused.
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == bytes_.size()) throw ruvo::ValueError("compact plot layout is truncated");
      const std::uint8_t byte = bytes_[at_++];
      value |= std::uint64_t(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    throw ruvo::ValueError("compact plot layout holds an overlong number");
  }
  template <typename T>
  T next_as() {
    const std::uint64_t value = next();
    // Converting back shows any loss: 2^32 read as uint32_t turns into 0 and is refused. A
    // negative int survives, as it was widened with its sign when stored.
    if (value != std::uint64_t(T(value))) throw ruvo::ValueError("compact plot layout holds a value out of range");
    return T(value);
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  ruvo::ByteView bytes_;
  std::size_t at_ = 0;
};

}  // namespace

ruvo::Bytes compact_layout(const PlotHeader& h) {
  ruvo::Bytes out;
  out.reserve(256 + h.index_top.size() * 4);
  for (const StoredTable& t : h.tables) {
    for (const std::uint64_t value : {t.offset, t.entries, t.key_domain, t.other_domain}) put(out, value);
    put(out, t.park.entries_per_park);
    put(out, std::uint64_t(t.park.key_bits));
    put(out, std::uint64_t(t.park.other_bits));
    put(out, std::uint64_t(t.park.rice));
    put(out, t.park.delta_bits);
    put(out, t.overflow_offset);
    put(out, t.overflow_count);
  }
  put(out, h.index_block_entries);
  put(out, std::uint64_t(h.index_entry_bytes));
  put(out, h.index_levels.size());
  for (const IndexLevel& level : h.index_levels) {
    put(out, level.offset);
    put(out, level.entries);
  }
  // Differences modulo 2^64: small for a sorted top, exact for any.
  put(out, h.index_top.size());
  std::uint64_t previous = 0;
  for (const std::uint64_t value : h.index_top) {
    // A top of 100, 250, 400 is stored as 100, 150, 150, which expand_layout sums up again.
    put(out, value - previous);
    previous = value;
  }
  put(out, h.data_end);
  out.shrink_to_fit();
  return out;
}

void expand_layout(ruvo::ByteView bytes, PlotHeader& h) {
  Reader r(bytes);
  for (StoredTable& t : h.tables) {
    t.offset = r.next();
    t.entries = r.next();
    t.key_domain = r.next();
    t.other_domain = r.next();
    t.park.entries_per_park = r.next_as<std::uint32_t>();
    t.park.key_bits = r.next_as<int>();
    t.park.other_bits = r.next_as<int>();
    t.park.rice = r.next_as<int>();
    t.park.delta_bits = r.next_as<std::uint32_t>();
    t.overflow_offset = r.next();
    t.overflow_count = r.next();
  }
  h.index_block_entries = r.next_as<std::uint32_t>();
  h.index_entry_bytes = r.next_as<int>();
  const std::uint64_t levels = r.next();
  // Each level takes at least two bytes, so a count above the input's length must be wrong;
  // refusing it here keeps a damaged count from causing a huge allocation.
  if (levels > bytes.size()) throw ruvo::ValueError("compact plot layout is truncated");
  h.index_levels.assign(std::size_t(levels), {});
  for (IndexLevel& level : h.index_levels) {
    level.offset = r.next();
    level.entries = r.next();
  }
  const std::uint64_t top = r.next();
  if (top > bytes.size()) throw ruvo::ValueError("compact plot layout is truncated");
  h.index_top.assign(std::size_t(top), 0);
  std::uint64_t previous = 0;
  for (std::uint64_t& value : h.index_top) {
    value = previous + r.next();
    previous = value;
  }
  h.data_end = r.next();
  if (!r.done()) throw ruvo::ValueError("compact plot layout has trailing bytes");
}

}  // namespace qvrxpos
