/*
 * Reads a ChaCha20 keystream as a packed array of table 1 outputs, decides through a fixed target
 * table which entries pair up, and hashes a matching pair into y and metadata of the next table.
 * combine does this for one pair with bit strings; combine_many builds the same message and cuts
 * the same output bits by hand so that hashes can run in batches. A change to one has to be made
 * in the other, or their results part. The target table is the only shared state, built on first
 * use.
 */
#include "qvrxpos/construction.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "qvrxpos/bits.hpp"

namespace qvrxpos {

// Units double from table 1 to 2 and from 2 to 3 because those tables store both parents' metadata
// joined; later sizes are cut from the hash. For k = 32, table 5 has 3 units, 96 bits or two
// words; table 7 and numbers out of range have none.
int meta_units(int table) {
  static constexpr int kUnits[8] = {0, 1, 2, 4, 4, 3, 2, 0};
  return table >= 1 && table <= 7 ? kUnits[table] : 0;
}

F1::F1(const PlotId& plot_id, int k) : cipher_(plot_id), k_(k) {}

std::uint64_t F1::operator()(std::uint64_t x) const {
  const int width = k_ + kExtraBits;
  // Value x sits at bit x * width of the keystream and may straddle two blocks. With k = 32 the
  // width is 38, so x = 13 starts at bit 494 and ends at 532, which needs block 1 as well.
  const std::uint64_t bit = x * std::uint64_t(width);
  const std::uint64_t block = bit / 512;
  std::uint8_t buffer[2 * 64 + 8] = {};
  const std::uint64_t offset = bit % 512;
  cipher_.block(block, buffer);
  if (offset + width > 512) cipher_.block(block + 1, buffer + 64);
  return read_bits(buffer, offset, width);
}

void F1::range(std::uint64_t first, std::size_t count, std::uint64_t* ys) const {
  if (count == 0) return;
  const int width = k_ + kExtraBits;
  constexpr std::size_t kChunkBlocks = 64;
  std::uint8_t buffer[kChunkBlocks * 64 + 64 + 8];
  std::size_t done = 0;
  while (done < count) {
    const std::uint64_t start_bit = (first + done) * std::uint64_t(width);
    const std::uint64_t block = start_bit / 512;
    const std::uint64_t block_bit = block * 512;
    // Values that end within kChunkBlocks blocks from `block`.
    const std::uint64_t limit_bit = block_bit + kChunkBlocks * 512;
    // With k = 32 and first = 13, a chunk starts at bit 494 and takes (32768 - 494) / 38 = 849
    // values, up to bit 32756. The next chunk starts inside block 63, which is then generated a
    // second time.
    std::size_t n = std::size_t((limit_bit - start_bit) / width);
    if (n == 0) n = 1;
    if (n > count - done) n = count - done;
    const std::uint64_t end_bit = (first + done + n) * std::uint64_t(width);
    const std::size_t blocks = std::size_t((end_bit - block_bit + 511) / 512);
    cipher_.blocks(block, blocks, buffer);
    // The buffer is not cleared, so the eight bytes after the last block are zeroed for a read
    // that runs past the final value.
    std::memset(buffer + blocks * 64, 0, 8);
    for (std::size_t i = 0; i < n; ++i) {
      ys[done + i] = read_bits(buffer, start_bit - block_bit + i * width, width);
    }
    done += n;
  }
}

namespace {

// A row on a 128-byte boundary lies in two cache lines (else in three).
struct alignas(128) TargetRow {
  std::uint16_t values[kTargetsPerResidue];
};
static_assert(sizeof(TargetRow) == kTargetsPerResidue * sizeof(std::uint16_t));

// Row r draws on its own eight keystream blocks, 128 words, and keeps the first 64 distinct values
// in the order drawn. No plot's id enters, so the table is the same for all plots.
std::vector<TargetRow> make_targets() {
  std::vector<TargetRow> table(kResidues);
  ChaCha20 cipher(PlotId{});
  std::uint8_t words[512];
  std::vector<std::uint8_t> seen(kResidues, 0);
  for (std::uint64_t r = 0; r < kResidues; ++r) {
    cipher.blocks(r * 8, 8, words);
    std::uint16_t* row = table[r].values;
    int found = 0;
    for (int i = 0; i < 128 && found < kTargetsPerResidue; ++i) {
      const std::uint32_t w = std::uint32_t(words[4 * i]) | (std::uint32_t(words[4 * i + 1]) << 8) |
                              (std::uint32_t(words[4 * i + 2]) << 16) |
                              (std::uint32_t(words[4 * i + 3]) << 24);
      const std::uint16_t value = std::uint16_t(w & (kResidues - 1));
      if (!seen[value]) {
        seen[value] = 1;
        row[found++] = value;
      }
    }
    for (int i = 0; i < found; ++i) seen[row[i]] = 0;
    if (found != kTargetsPerResidue) throw std::logic_error("target table row without 64 values");
  }
  return table;
}

}  // namespace

const std::uint16_t* target_row(std::uint64_t residue) {
  static const std::vector<TargetRow> table = make_targets();
  return table[residue].values;
}

// The order of the arguments counts: y_left = 5 lies in bucket 0, so y_right must lie in bucket 1,
// 16384 to 32767, and its residue must be among the 64 targets of row 5.
bool is_match(std::uint64_t y_left, std::uint64_t y_right) {
  if (bucket_of(y_right) != bucket_of(y_left) + 1) return false;
  const std::uint16_t want = std::uint16_t(residue_of(y_right));
  const std::uint16_t* row = target_row(residue_of(y_left));
  for (int m = 0; m < kTargetsPerResidue; ++m) {
    if (row[m] == want) return true;
  }
  return false;
}

namespace {

// The hashed message of a pair: the next table's number, the left y and
// both metadata.
BitString<8> message_of(int k, int table, std::uint64_t y_left, const std::uint64_t* meta_left,
                        const std::uint64_t* meta_right) {
  const int in_bits = meta_bits(k, table);
  BitString<8> input;
  input.append(std::uint64_t(table + 1), 8);
  input.append(y_left, k + kExtraBits);
  input.append_words(meta_left, in_bits);
  input.append_words(meta_right, in_bits);
  return input;
}

// y and metadata of the new entry from the pair's hash.
std::uint64_t entry_of(int k, int table, const std::uint8_t* hash, const std::uint64_t* meta_left,
                       const std::uint64_t* meta_right, std::uint64_t* meta_out) {
  const int y_bits = k + kExtraBits;
  const int in_bits = meta_bits(k, table);
  BitString<4> h;
  for (int i = 0; i < 4; ++i) h.w[i] = load_be64(hash + 8 * i);
  h.size = 256;
  const std::uint64_t y = h.w[0] >> (64 - y_bits);
  BitString<kMetaWords> out;
  const int next = table + 1;
  // Tables 2 and 3 keep the parents' metadata whole. Tables 4 to 6 take the hash bits right after
  // y; at k = 50, table 4 uses 56 + 200 = 256 bits, the entire hash. Table 7 takes neither branch
  // and gets zeros.
  if (next == 2 || next == 3) {
    out.append_words(meta_left, in_bits);
    out.append_words(meta_right, in_bits);
  } else if (next <= 6) {
    int remaining = meta_bits(k, next);
    int offset = y_bits;
    while (remaining > 0) {
      const int n = remaining < 64 ? remaining : 64;
      out.append(h.get(offset, n), n);
      offset += n;
      remaining -= n;
    }
  }
  for (int i = 0; i < kMetaWords; ++i) meta_out[i] = out.w[i];
  return y;
}

}  // namespace

std::uint64_t combine(int k, int table, std::uint64_t y_left, const std::uint64_t* meta_left,
                      const std::uint64_t* meta_right, std::uint64_t* meta_out) {
  const BitString<8> input = message_of(k, table, y_left, meta_left, meta_right);
  std::uint8_t bytes[64];
  const std::size_t size = input.to_bytes(bytes);
  std::uint8_t hash[32];
  sha256(bytes, size, hash);
  return entry_of(k, table, hash, meta_left, meta_right, meta_out);
}

void combine_many(int k, int table, const CombineInput* pairs, std::size_t count, std::uint64_t* ys,
                  std::uint64_t (*metas)[kMetaWords]) {
  // Every message of a table has one length: each is padded in place (a 1
  // bit after its last byte, its length in bits at the end of its last
  // block) and written a word at a time.
  const int y_bits = k + kExtraBits;
  const int in_bits = meta_bits(k, table);
  const int bits = 8 + y_bits + 2 * in_bits;
  const std::size_t size = std::size_t(bits + 7) / 8;
  // Nine bytes are the least that padding adds: the byte with the 1 bit and the 8-byte length. A
  // 14-byte message fits one block; a 58-byte one, the longest at k = 50, needs two, the most that
  // messages has room for.
  const std::size_t blocks = (size + 9 + 63) / 64;
  const std::size_t words = 8 * blocks;
  const int next = table + 1;
  const int out_bits = next <= 6 ? meta_bits(k, next) : 0;
  const std::uint64_t y_mask = low_mask(y_bits);
  constexpr std::size_t kChunk = 64;
  alignas(64) std::uint8_t messages[kChunk * 2 * 64 + 64];  // 64 bytes for the zeros after the last
  std::uint8_t hashes[kChunk * 32];
  for (std::size_t done = 0; done < count;) {
    const std::size_t n = std::min(kChunk, count - done);
    for (std::size_t i = 0; i < n; ++i) {
      const CombineInput& p = pairs[done + i];
      std::uint8_t* at = messages + i * 64 * blocks;
      std::uint8_t* const end = at + 8 * (words - 1);
      auto put = [&at](std::uint64_t w) {
        store_be64(at, w);
        at += 8;
      };
      WordSink<decltype(put)> sink(put);
      sink.put(std::uint64_t(next), 8);
      sink.put(p.y_left & y_mask, y_bits);
      sink.put_words(p.meta_left, in_bits);
      sink.put_words(p.meta_right, in_bits);
      // With k = 32 and table 1, 110 bits round up to 14 bytes: this puts two zeros to fill the
      // byte and then the 1 bit, three bits in all.
      sink.put(1, int(8 * size) - bits + 1);
      sink.finish();
      // Zeros up to the length word: eight words whatever their count (a
      // loop became a call to memset per message); what runs into the next
      // message is written over when that one is.
      for (int z = 0; z < 8; ++z) store_be64(at + 8 * z, 0);
      // Has to follow the zeros, which can cover this word.
      store_be64(end, std::uint64_t(size) * 8);
    }
    crypto::sha256_padded_many(messages, n, blocks, hashes);
    for (std::size_t i = 0; i < n; ++i) {
      const CombineInput& p = pairs[done + i];
      const std::uint8_t* hash = hashes + 32 * i;
      const std::uint64_t h0 = load_be64(hash), h1 = load_be64(hash + 8), h2 = load_be64(hash + 16),
                          h3 = load_be64(hash + 24);
      ys[done + i] = h0 >> (64 - y_bits);
      std::uint64_t* meta = metas[done + i];
      if (next == 2 || next == 3) {
        int filled = 0;
        auto put = [meta, &filled](std::uint64_t w) { meta[filled++] = w; };
        WordSink<decltype(put)> sink(put);
        sink.put_words(p.meta_left, in_bits);
        sink.put_words(p.meta_right, in_bits);
        sink.finish();
        for (int w = filled; w < kMetaWords; ++w) meta[w] = 0;
      } else {
        // The hash's bits after y; y_bits is 24..56, so the shifts are whole.
        const std::uint64_t h[4] = {(h0 << y_bits) | (h1 >> (64 - y_bits)), (h1 << y_bits) | (h2 >> (64 - y_bits)),
                                    (h2 << y_bits) | (h3 >> (64 - y_bits)), h3 << y_bits};
        for (int w = 0; w < kMetaWords; ++w) {
          const int left = out_bits - 64 * w;
          // Keeps out_bits bits in all. For 96 bits, word 0 is whole, word 1 keeps its upper 32
          // and the rest are zero; table 7 has out_bits 0 and gets four zero words.
          meta[w] = left >= 64 ? h[w] : left > 0 ? h[w] & ~low_mask(64 - left) : 0;
        }
      }
    }
    done += n;
  }
}

std::uint64_t challenge_target(const Challenge& challenge, int k) {
  return load_be64(challenge.data()) >> (64 - k);
}

Digest quality_string(const Challenge& challenge, int k, std::uint64_t x_left,
                      std::uint64_t x_right) {
  BitString<2> pair;
  pair.append(x_left, k);
  pair.append(x_right, k);
  std::uint8_t input[32 + 16];
  std::memcpy(input, challenge.data(), 32);
  // Packed to whole bytes, so k = 32 adds 8 bytes and k = 50 adds 13, the last one half filled;
  // swapping two different x values changes the hashed bytes.
  const std::size_t size = pair.to_bytes(input + 32);
  return sha256(input, 32 + size);
}

}  // namespace qvrxpos
