/*
 * Rebuilds the proof's tree from the leaves up: F1 gives each leaf its value, then six rounds
 * match and combine neighbours until one value is left to compare with the challenge. The first
 * failed check returns empty bytes, so a quality is computed only for a proof that passed them
 * all.
 */
#include "qvrxpos/verifier.hpp"

#include "qvrxpos/bits.hpp"

namespace qvrxpos {

ruvo::Bytes Verifier::validate_proof(const PlotId& plot_id, int k, const Challenge& challenge,
                                     ruvo::ByteView proof) const {
  if (k < kMinK || k > kMaxK) return {};
  if (proof.size() != std::size_t(8) * k) return {};
  std::uint8_t padded[8 * kMaxK + 8] = {};
  std::memcpy(padded, proof.data(), proof.size());

  std::uint64_t x[kProofLeaves];
  std::uint64_t y[kProofLeaves];
  std::uint64_t meta[kProofLeaves][kMetaWords] = {};
  const F1 f1(plot_id, k);
  for (int i = 0; i < kProofLeaves; ++i) {
    x[i] = read_bits(padded, std::uint64_t(i) * k, k);
    y[i] = f1(x[i]);
    meta[i][0] = x[i] << (64 - k);
  }
  int count = kProofLeaves;
  for (int table = 1; table <= 6; ++table) {
    for (int i = 0; i < count / 2; ++i) {
      if (!is_match(y[2 * i], y[2 * i + 1])) return {};
      std::uint64_t next_meta[kMetaWords];
      // Results overwrite the arrays from the front; slot i is never beyond pair 2i, so unread
      // pairs survive. The metadata goes through next_meta because slot 0 is also an input.
      y[i] = combine(k, table, y[2 * i], meta[2 * i], meta[2 * i + 1], next_meta);
      for (int w = 0; w < kMetaWords; ++w) meta[i][w] = next_meta[w];
    }
    count /= 2;
  }
  if ((y[0] >> kExtraBits) != challenge_target(challenge, k)) return {};
  const int j = quality_pair_index(challenge);
  const Digest quality = quality_string(challenge, k, x[2 * j], x[2 * j + 1]);
  return ruvo::Bytes(quality.begin(), quality.end());
}

}  // namespace qvrxpos
