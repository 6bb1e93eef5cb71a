/*
 * A plot header is turned into bytes and back, and the geometry it describes is checked.
 * write_body fixes the field order, and parse_header reads the fields in that same order. Around
 * the body, serialize_header puts magic, version and total length in front and a SHA-256 behind.
 * Parsing goes from the outside in: header_length checks the prefix, then the digest is compared,
 * then the fields are read, and last the tables, ranges and index levels are checked against each
 * other. Any failure throws a RuntimeError.
 */
#include "qvrxpos/plot_format.hpp"

#include <cmath>
#include <cstring>

#include "base/error_kinds.hpp"
#include "qvrxpos/bits.hpp"
#include "qvrxpos/sha256.hpp"

namespace qvrxpos {
namespace {

// Exactly 16 bytes with no closing zero, so it is compared by length and not as a C string.
constexpr char kMagic[16] = {'Q', 'V', 'R', 'X', 'P', 'O', 'S', '-', 'P', 'L', 'O', 'T', '\r', '\n', 0x1a, '\n'};

[[noreturn]] void bad(const std::string& what) {
  throw ruvo::RuntimeError("invalid plot header: " + what);
}

class Writer {
 public:
  void raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  template <typename T>
  void le(T value) {
    // Shifting gives the same byte order on any host.
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(std::uint8_t(std::uint64_t(value) >> (8 * i)));
  }
  ruvo::Bytes& bytes() { return out_; }

 private:
  ruvo::Bytes out_;
};

class Reader {
 public:
  explicit Reader(ruvo::ByteView bytes) : bytes_(bytes) {}
  const std::uint8_t* raw(std::size_t size) {
    // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + size could for a
    // huge size. The returned pointer refers to the caller's bytes and lasts only as long as they
    // do.
    if (size > bytes_.size() - pos_) bad("truncated");
    const std::uint8_t* p = bytes_.data() + pos_;
    pos_ += size;
    return p;
  }
  template <typename T>
  T le() {
    const std::uint8_t* p = raw(sizeof(T));
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t(p[i]) << (8 * i);
    return T(v);
  }
  std::size_t pos() const { return pos_; }

 private:
  ruvo::ByteView bytes_;
  std::size_t pos_ = 0;
};

// The order and widths here are the file format, so a change must be mirrored in parse_header.
// Counts are narrowed: a memo must stay within 65535 bytes. To be read back, a header may have at
// most 8 index levels and kMaxTopEntries top values.
void write_body(const PlotHeader& h, Writer& w) {
  w.raw(h.id.data(), 32);
  w.le<std::uint8_t>(std::uint8_t(h.k));
  w.le<std::uint8_t>(std::uint8_t(h.compression_level));
  w.le<std::uint16_t>(std::uint16_t(h.memo.size()));
  w.raw(h.memo.data(), h.memo.size());
  for (const auto& t : h.tables) {
    w.le<std::uint64_t>(t.offset);
    w.le<std::uint64_t>(t.entries);
    w.le<std::uint64_t>(t.key_domain);
    w.le<std::uint64_t>(t.other_domain);
    w.le<std::uint32_t>(t.park.entries_per_park);
    w.le<std::uint8_t>(std::uint8_t(t.park.key_bits));
    w.le<std::uint8_t>(std::uint8_t(t.park.other_bits));
    w.le<std::uint8_t>(std::uint8_t(t.park.rice));
    // Holds a place in the layout; parse_header reads this byte and ignores it.
    w.le<std::uint8_t>(0);
    w.le<std::uint32_t>(t.park.delta_bits);
    w.le<std::uint64_t>(t.overflow_offset);
    w.le<std::uint64_t>(t.overflow_count);
  }
  w.le<std::uint32_t>(h.index_block_entries);
  w.le<std::uint8_t>(std::uint8_t(h.index_entry_bytes));
  w.le<std::uint8_t>(std::uint8_t(h.index_levels.size()));
  for (const auto& level : h.index_levels) {
    w.le<std::uint64_t>(level.offset);
    w.le<std::uint64_t>(level.entries);
  }
  w.le<std::uint16_t>(std::uint16_t(h.index_top.size()));
  for (std::uint64_t v : h.index_top) w.le<std::uint64_t>(v);
  w.le<std::uint64_t>(h.data_end);
}

void check_range(std::uint64_t offset, std::uint64_t size, std::uint64_t limit, const char* what) {
  // Subtracting avoids a wrapped sum. With limit 1000, offset 100 and size 2^64 - 50, offset +
  // size would wrap to 50 and pass, whereas here the size is compared with 900.
  if (offset > limit || size > limit - offset) bad(std::string(what) + " lies outside the data");
}

}  // namespace

// Rounds k bits up to whole bytes: 4 for k = 32, 5 for k = 33.
int index_entry_bytes_for(int k) { return (k + 7) / 8; }

// As many entries as fit in one read of kMaxReadBytes: 65536 / 4 = 16384 for k = 32, and 65536 / 5
// = 13107 for k = 33, with one byte left over.
std::uint32_t index_block_entries_for(int k) {
  return std::uint32_t(kMaxReadBytes / std::size_t(index_entry_bytes_for(k)));
}

// Integers have fixed widths, so the result depends only on the lengths of the memo, index_levels
// and index_top. Those three must have their final lengths before this is called.
std::size_t PlotHeader::serialized_size() const {
  Writer w;
  write_body(*this, w);
  return 16 + 4 + 4 + w.bytes().size() + 32;
}

ruvo::Bytes serialize_header(const PlotHeader& header) {
  Writer body;
  write_body(header, body);
  Writer w;
  w.raw(kMagic, 16);
  w.le<std::uint32_t>(kFormatVersion);
  // The stored length counts the whole header, including this field and the digest.
  w.le<std::uint32_t>(std::uint32_t(16 + 4 + 4 + body.bytes().size() + 32));
  w.raw(body.bytes().data(), body.bytes().size());
  // The digest is taken while w holds everything before it, so it covers magic, version and length
  // too.
  const Digest digest = sha256(w.bytes().data(), w.bytes().size());
  w.raw(digest.data(), digest.size());
  return std::move(w.bytes());
}

std::size_t header_length(ruvo::ByteView prefix) {
  if (prefix.size() < kHeaderPrefixBytes) bad("file too short");
  if (std::memcmp(prefix.data(), kMagic, 16) != 0) throw ruvo::RuntimeError("not a plot file (bad magic)");
  Reader r(prefix.subspan(16));
  const auto version = r.le<std::uint32_t>();
  if (version != kFormatVersion) {
    throw ruvo::RuntimeError("unsupported plot format version " + std::to_string(version));
  }
  const auto length = r.le<std::uint32_t>();
  // The lower bound keeps the length - 32 in parse_header from wrapping; the upper one limits how
  // much a caller has to read.
  if (length < kHeaderPrefixBytes + 32 || length > kMaxHeaderBytes) bad("bad header length");
  return length;
}

PlotHeader parse_header(ruvo::ByteView bytes, std::uint64_t file_size) {
  const std::size_t length = header_length(bytes);
  if (bytes.size() < length) bad("truncated");
  const Digest digest = sha256(bytes.data(), length - 32);
  // A matching digest shows that the bytes are the ones that were hashed, not that the values make
  // sense, so the fields are still checked below.
  if (std::memcmp(digest.data(), bytes.data() + length - 32, 32) != 0) bad("checksum mismatch");

  // The reader ends before the digest, so no field can run into it.
  Reader r(bytes.subspan(0, length - 32));
  r.raw(kHeaderPrefixBytes);
  PlotHeader h;
  std::memcpy(h.id.data(), r.raw(32), 32);
  h.k = r.le<std::uint8_t>();
  h.compression_level = r.le<std::uint8_t>();
  // Comes before the shifts by k and k + 1 further down, which rely on this range.
  if (h.k < kMinK || h.k > kMaxK) bad("k " + std::to_string(h.k) + " out of range");
  if (h.compression_level != 0) bad("unsupported compression level " + std::to_string(h.compression_level));
  const auto memo_size = r.le<std::uint16_t>();
  const std::uint8_t* memo = r.raw(memo_size);
  h.memo.assign(memo, memo + memo_size);
  for (auto& t : h.tables) {
    t.offset = r.le<std::uint64_t>();
    t.entries = r.le<std::uint64_t>();
    t.key_domain = r.le<std::uint64_t>();
    t.other_domain = r.le<std::uint64_t>();
    t.park.entries_per_park = r.le<std::uint32_t>();
    t.park.key_bits = r.le<std::uint8_t>();
    t.park.other_bits = r.le<std::uint8_t>();
    t.park.rice = r.le<std::uint8_t>();
    r.le<std::uint8_t>();
    t.park.delta_bits = r.le<std::uint32_t>();
    t.overflow_offset = r.le<std::uint64_t>();
    t.overflow_count = r.le<std::uint64_t>();
  }
  h.index_block_entries = r.le<std::uint32_t>();
  h.index_entry_bytes = r.le<std::uint8_t>();
  const int levels = r.le<std::uint8_t>();
  // The counts are limited before the lists are resized to them.
  if (levels > 8) bad("too many index levels");
  h.index_levels.resize(levels);
  for (auto& level : h.index_levels) {
    level.offset = r.le<std::uint64_t>();
    level.entries = r.le<std::uint64_t>();
  }
  const auto top = r.le<std::uint16_t>();
  if (top > kMaxTopEntries) bad("index top level too large");
  h.index_top.resize(top);
  for (auto& v : h.index_top) v = r.le<std::uint64_t>();
  h.data_end = r.le<std::uint64_t>();
  if (r.pos() != length - 32) bad("trailing bytes");

  // Structure: every part inside the data, sizes that agree with each other.
  if (file_size != 0 && h.data_end > file_size) {
    throw ruvo::RuntimeError("plot file is truncated: " + std::to_string(file_size) + " bytes, " +
                             std::to_string(h.data_end) + " expected");
  }
  // For k = 32 a table may hold up to 2^33 entries. The limit also keeps the products of park
  // count and park size small enough for 64 bits.
  const std::uint64_t entry_limit = std::uint64_t(1) << (h.k + 1);
  const std::uint64_t x_domain = std::uint64_t(1) << h.k;
  for (int i = 0; i < kStoredTables; ++i) {
    const StoredTable& t = h.tables[i];
    const std::string name = "table S" + std::to_string(i + 1);
    if (t.entries > entry_limit) bad(name + " has too many entries");
    // S1 holds two x values below 2^k. S2 to S6 point twice into the table before them, so both
    // domains are its entry count. S7 pairs a root value below 2^k with a position in S6.
    const std::uint64_t key_domain = (i == 0 || i == 6) ? x_domain : h.tables[i - 1].entries;
    const std::uint64_t other_domain = i == 0 ? x_domain : i == 6 ? h.tables[5].entries
                                                                  : h.tables[i - 1].entries;
    if (t.key_domain != key_domain || t.other_domain != other_domain) bad(name + " domains disagree");
    if (i == 6 && t.entries != h.tables[5].entries) bad("S7 and S6 sizes disagree");
    const ParkLayout& p = t.park;
    // A zero here would make parks() return 0 whatever the entry count, and PlotReader divides by
    // this value.
    if (p.entries_per_park == 0 || p.entries_per_park > 65536) bad(name + " park size");
    if (p.key_bits != bit_width_for(key_domain) || p.other_bits != bit_width_for(other_domain)) {
      bad(name + " field widths");
    }
    if (p.rice > 56 || p.delta_bits < 64 || p.delta_bits > (1u << 24)) bad(name + " delta coding");
    if (p.park_bytes() > kMaxReadBytes || p.overflow_record_bytes() > kMaxReadBytes) {
      bad(name + " parks too large");
    }
    check_range(t.offset, t.parks() * p.park_bytes(), h.data_end, name.c_str());
    // A park uses at most one overflow record; this also bounds the product in the next range
    // check.
    if (t.overflow_count > t.parks()) bad(name + " overflow count");
    check_range(t.overflow_offset, t.overflow_count * p.overflow_record_bytes(), h.data_end,
                (name + " overflow").c_str());
  }
  if (h.index_entry_bytes != index_entry_bytes_for(h.k) ||
      h.index_block_entries != index_block_entries_for(h.k)) {
    bad("index geometry");
  }
  // Walks up from the S7 park count, dividing by the block size and rounding up. For k = 32,
  // 1048576 parks need 1048576 entries on level 0 and, if that is the last disk level, 1048576 /
  // 16384 = 64 top values. Without disk levels the top has one value per park.
  std::uint64_t expected = h.tables[6].parks();
  for (const auto& level : h.index_levels) {
    if (level.entries != expected) bad("index level size");
    check_range(level.offset, level.entries * h.index_entry_bytes, h.data_end, "index level");
    expected = (expected + h.index_block_entries - 1) / h.index_block_entries;
  }
  if (h.index_top.size() != expected) bad("index top size");
  for (std::size_t i = 1; i < h.index_top.size(); ++i) {
    // Equal neighbours pass, since equal root values may run over several parks.
    if (h.index_top[i] < h.index_top[i - 1]) bad("index top not sorted");
  }
  return h;
}

// Below k = 30 there is no floor. For k = 32 the formula gives 0.98 * 0.78 * 65 * 2^31, about
// 106.7 billion bytes, rounded up to a whole byte.
std::uint64_t minimum_plot_file_size(int k) {
  if (k < 30) return 0;
  const double size = 0.98 * 0.78 * double(2 * k + 1) * std::ldexp(1.0, k - 1);
  return std::uint64_t(std::ceil(size));
}

}  // namespace qvrxpos
