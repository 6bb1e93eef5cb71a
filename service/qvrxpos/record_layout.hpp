#pragma once
// Internal to the plotter: fixed-size bit-packed records of the sort buckets,
// y | metadata | back pointer, and the in-memory entries they unpack into.

#include <cstddef>
#include <cstdint>

#include "qvrxpos/bits.hpp"

namespace qvrxpos::plotting {

struct RecordLayout {
  int y_bits = 0;
  int meta_bits = 0;
  int back_bits = 0;
  std::size_t bytes = 0;

  // How pack_value puts a record together: worked out once, not per record.
  enum class ValueForm { one_word, two_words, general };
  ValueForm value_form = ValueForm::general;

  RecordLayout(int y, int meta, int back)
      : y_bits(y), meta_bits(meta), back_bits(back), bytes(std::size_t(y + meta + back + 7) / 8) {
    const int bits = y + meta + back;
    if (bits <= 64) {
      value_form = ValueForm::one_word;
    } else if (bits <= 128 && y < 64 && meta < 64 && back < 64) {
      value_form = ValueForm::two_words;
    }
  }

  // rec needs 8 writable bytes after the record, which pack fills with
  // zeros: records packed one after another must be packed in order, each
  // overwriting the tail of the one before. meta is left-aligned in words.
  // The record is put together in registers and stored a word at a time,
  // never read back: a record's buffer is seldom in the cache, and a read
  // of the last word (to keep the bytes after the record) waited for memory.
  void pack(std::uint8_t* rec, std::uint64_t y, const std::uint64_t* meta, std::uint64_t back) const {
    auto out = [&rec](std::uint64_t w) {
      store_be64(rec, w);
      rec += 8;
    };
    WordSink<decltype(out)> s(out);
    s.put(y & low_mask(y_bits), y_bits);
    s.put_words(meta, meta_bits);
    if (back_bits > 0) s.put(back & low_mask(back_bits), back_bits);
    s.finish();
  }

  // The same bytes as pack, for metadata of one right-aligned value (below
  // 64 bits). Records of up to 128 bits are put together with a shift per
  // field and one or two stores: pack's general form, a call per record,
  // was a large part of the compress steps' CPU.
  void pack_value(std::uint8_t* rec, std::uint64_t y, std::uint64_t meta, std::uint64_t back) const {
    const int meta_end = y_bits + meta_bits;
    const int bits = meta_end + back_bits;
    if (value_form == ValueForm::one_word) {
      std::uint64_t w = (y & low_mask(y_bits)) << (64 - y_bits);
      if (meta_bits > 0) w |= (meta & low_mask(meta_bits)) << (64 - meta_end);
      if (back_bits > 0) w |= (back & low_mask(back_bits)) << (64 - bits);
      store_be64(rec, w);
    } else if (value_form == ValueForm::two_words) {
      using Wide = unsigned __int128;
      Wide w = Wide(y & low_mask(y_bits)) << (128 - y_bits);
      if (meta_bits > 0) w |= Wide(meta & low_mask(meta_bits)) << (128 - meta_end);
      if (back_bits > 0) w |= Wide(back & low_mask(back_bits)) << (128 - bits);
      store_be64(rec, std::uint64_t(w >> 64));
      store_be64(rec + 8, std::uint64_t(w));
    } else {
      pack_value_general(rec, y, meta, back);
    }
  }

 private:
  // Out of the loops that call pack_value: no layout of theirs takes it.
  [[gnu::noinline, gnu::cold]] void pack_value_general(std::uint8_t* rec, std::uint64_t y, std::uint64_t meta,
                                                       std::uint64_t back) const {
    const std::uint64_t left_aligned = meta_bits > 0 ? meta << (64 - meta_bits) : 0;
    pack(rec, y, &left_aligned, back);
  }
};

template <int MW>
struct Entry {
  std::uint64_t y;
  std::uint64_t back;
  std::uint64_t meta[MW > 0 ? MW : 1];
};

template <int MW>
inline void unpack(const RecordLayout& layout, const std::uint8_t* rec, Entry<MW>& e) {
  e.y = read_bits(rec, 0, layout.y_bits);
  int offset = layout.y_bits;
  int remaining = layout.meta_bits;
  for (int w = 0; w < (MW > 0 ? MW : 1); ++w) {
    const int n = remaining < 64 ? remaining : 64;
    e.meta[w] = n > 0 ? read_bits(rec, offset, n) << (64 - n) : 0;
    if (n > 0) {
      offset += n;
      remaining -= n;
    }
  }
  e.back = read_bits(rec, std::uint64_t(layout.y_bits) + layout.meta_bits, layout.back_bits);
}

template <int MW>
inline bool entry_less(const Entry<MW>& a, const Entry<MW>& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.back != b.back) return a.back < b.back;
  return a.meta[0] < b.meta[0];
}

}  // namespace qvrxpos::plotting
