/*
 * Implements the non-template readers and writers that the templated parse and stream functions
 * end in. Byte strings and text share one form, a uint32 length and then the data, so both build
 * on the uint32 functions. Text passes the same UTF-8 scan when read and when written. Position
 * lives in the caller's reader or writer.
 */
#include "ruvo/util/streamable_binary.hpp"

#include <cstdio>

namespace ruvo::util {

namespace {

// Position and reason of the first invalid UTF-8 sequence, or false.
bool find_utf8_error(ruvo::ByteView bytes, std::size_t& position, std::size_t& end, const char*& reason) {
  // Here i stands at the start of a sequence on each pass. The output arguments are set only when
  // an error is found.
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte alone; later bytes use the full range 0x80 to 0xBF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    // Leads 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the invalid
    // start byte case.
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      position = i;
      end = i + 1;
      reason = "invalid start byte";
      return true;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= bytes.size()) {
        position = i;
        // For a lone E2 82 this gives position 0 and end 2, covering the whole cut-off sequence.
        end = bytes.size();
        reason = "unexpected end of data";
        return true;
      }
      const std::uint8_t c = bytes[i + k];
      const std::uint8_t lo = k == 1 ? low : 0x80;
      const std::uint8_t hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        position = i;
        // The error covers the lead byte, even when a later byte is the bad one: E2 82 41 is
        // reported as byte 0xe2 in position 0.
        end = i + 1;
        reason = "invalid continuation byte";
        return true;
      }
    }
    i += len;
  }
  return false;
}

std::string hex_byte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

}  // namespace

void check_utf8(ruvo::ByteView bytes) {
  std::size_t position = 0;
  std::size_t end = 0;
  const char* reason = nullptr;
  if (!find_utf8_error(bytes, position, end, reason)) return;
  // The end is exclusive but the message is inclusive, so position 0 and end 2 read as "0-1". A
  // one-byte error shows the byte's value instead.
  const std::string where = end > position + 1
                                ? "bytes in position " + std::to_string(position) + "-" + std::to_string(end - 1)
                                : "byte " + hex_byte(bytes[position]) + " in position " + std::to_string(position);
  throw ruvo::DecodeError("'utf-8' codec can't decode " + where + ": " + reason);
}

// Other values are refused, so a bool has just one accepted encoding per value.
bool parse_bool(ByteReader& f) {
  const std::uint8_t b = f.read_byte();
  if (b == 0) return false;
  if (b == 1) return true;
  throw ruvo::ValueError("Bool byte must be 0 or 1");
}

qvrx_rs::uint32 parse_uint32(ByteReader& f, ByteOrder byteorder) {
  const ruvo::ByteView b = f.read_exact(4);
  std::uint32_t v = 0;
  if (byteorder == ByteOrder::big) {
    for (std::uint8_t x : b) v = (v << 8) | x;
  } else {
    // Walking from the last byte makes the first one least significant: 01 02 00 00 gives 513
    // here, but 0x01020000 in big-endian order.
    for (std::size_t i = 4; i > 0; --i) v = (v << 8) | b[i - 1];
  }
  return qvrx_rs::uint32(v);
}

ruvo::Bytes parse_bytes(ByteReader& f) {
  const std::uint32_t n = parse_uint32(f).value();
  // The read is checked before the copy is made, so an overlong length fails without allocating
  // for it.
  const ruvo::ByteView b = f.read_exact(n);
  return ruvo::Bytes(b.begin(), b.end());
}

std::string parse_str(ByteReader& f) {
  // The length counts bytes, not characters.
  const std::uint32_t n = parse_uint32(f).value();
  const ruvo::ByteView b = f.read_exact(n);
  check_utf8(b);
  return std::string(b.begin(), b.end());
}

void write_uint32(ByteWriter& f, qvrx_rs::uint32 value, ByteOrder byteorder) {
  const std::uint32_t v = value.value();
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) {
    // For 0x01020304 the first shift is 24 in big-endian order, writing 01 first, and 0 in
    // little-endian order, writing 04 first.
    const int shift = byteorder == ByteOrder::big ? 24 - 8 * i : 8 * i;
    b[i] = static_cast<std::uint8_t>((v >> shift) & 0xff);
  }
  f.write(ruvo::ByteView(b, 4));
}

void stream_bytes(ruvo::ByteView item, ByteWriter& f) {
  write_uint32(f, qvrx_rs::uint32(item.size()));
  f.write(item);
}

void stream_str(std::string_view item, ByteWriter& f) {
  const ruvo::ByteView bytes(reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
  std::size_t position = 0;
  std::size_t end = 0;
  const char* reason = nullptr;
  // The scan comes before the length is written, so rejected text leaves the writer untouched.
  if (find_utf8_error(bytes, position, end, reason)) {
    throw ruvo::ValueError("'utf-8' codec can't encode text: invalid UTF-8 at position " + std::to_string(position));
  }
  stream_bytes(bytes, f);
}

void stream_bool(bool item, ByteWriter& f) { f.write_byte(item ? 1 : 0); }

}  // namespace ruvo::util
