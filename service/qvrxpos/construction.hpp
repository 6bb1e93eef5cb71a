#pragma once
// The proof-of-space construction that plotter, prover and verifier share:
// f1 from the plot id's keystream, the public target table, the matching rule,
// the hash that makes an entry of the next table from a matching pair, and the
// quality string of a proof. Everything here is a pure function of its inputs
// (the target table is computed once per process, thread-safely).

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qvrxpos/chacha20.hpp"
#include "qvrxpos/sha256.hpp"

namespace qvrxpos {

using PlotId = std::array<std::uint8_t, 32>;
using Challenge = std::array<std::uint8_t, 32>;

inline constexpr int kMinK = 18;
inline constexpr int kMaxK = 50;
inline constexpr int kExtraBits = 6;
inline constexpr int kBucketBits = 14;
inline constexpr std::uint64_t kResidues = std::uint64_t(1) << kBucketBits;
inline constexpr int kTargetsPerResidue = 64;
// Metadata of any table fits in this many 64-bit words (4 * 50 bits).
inline constexpr int kMetaWords = 4;
inline constexpr int kProofLeaves = 64;

inline std::uint64_t bucket_of(std::uint64_t y) { return y >> kBucketBits; }
inline std::uint64_t residue_of(std::uint64_t y) { return y & (kResidues - 1); }

// Metadata size of table t (1..7) in units of k bits.
int meta_units(int table);
// Metadata size of table t in bits, and in 64-bit words.
inline int meta_bits(int k, int table) { return meta_units(table) * k; }
inline int meta_words(int k, int table) { return (meta_bits(k, table) + 63) / 64; }

// f1 over the keystream of one plot id.
class F1 {
 public:
  F1(const PlotId& plot_id, int k);

  std::uint64_t operator()(std::uint64_t x) const;
  // ys[i] = f1(first + i) for i < count.
  void range(std::uint64_t first, std::size_t count, std::uint64_t* ys) const;

 private:
  ChaCha20 cipher_;
  int k_;
};

// Row r of the target table: 64 distinct residues. The rows lie one after
// another, so target_row(0) + 64 * r is row r.
const std::uint16_t* target_row(std::uint64_t residue);

// Whether entries with outputs y_left and y_right match as left and right.
bool is_match(std::uint64_t y_left, std::uint64_t y_right);

// Makes the entry of table t+1 from a matching pair of table t (1..6). Metadata
// are left-aligned bit strings in words (bit 0 = MSB of word 0) of
// meta_bits(k, t) bits; meta_out gets meta_bits(k, t + 1) bits, zero-filled to
// kMetaWords words. Returns y of the new entry.
std::uint64_t combine(int k, int table, std::uint64_t y_left, const std::uint64_t* meta_left,
                      const std::uint64_t* meta_right, std::uint64_t* meta_out);

// One pair for combine_many: what combine takes but k and the table.
struct CombineInput {
  std::uint64_t y_left;
  const std::uint64_t* meta_left;
  const std::uint64_t* meta_right;
};

// combine of each of `count` pairs of table t: pair i's y to ys[i] and its
// metadata to metas[i], the same values as combine gives. The hashes run
// several at a time (in vector lanes where the processor has them).
void combine_many(int k, int table, const CombineInput* pairs, std::size_t count, std::uint64_t* ys,
                  std::uint64_t (*metas)[kMetaWords]);

// The leading k bits of a challenge: what y_7 >> 6 must equal.
std::uint64_t challenge_target(const Challenge& challenge, int k);

// Index j of the leaf pair (2j, 2j+1) that gives a challenge's quality.
inline int quality_pair_index(const Challenge& challenge) { return challenge[31] & 31; }

// SHA-256(challenge || pack(x_left : k, x_right : k)).
Digest quality_string(const Challenge& challenge, int k, std::uint64_t x_left,
                      std::uint64_t x_right);

}  // namespace qvrxpos
