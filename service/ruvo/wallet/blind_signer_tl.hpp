#pragma once
// The compact twins of six signer-protocol records, for a blind signer, and
// BLIND_SIGNER_TRANSLATION, the translation layer that swaps each record for
// its twin on the way out and back on the way in. Every twin field has a
// one-letter key and no default, so every pair is always written.
//
// The round trip is exact for every record except UnsignedTransaction: its
// twin carries the signing instructions only, so an UnsignedTransaction read
// back through the layer has an empty list of spends. Never take such a
// value as the transaction of record.
//
// (This layer lives beside the records it translates, in the wallet package:
// the wallet's util package sits below the records.) Plain values; the layer
// is built once and only read; any thread.

#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/wallet/signer_protocol.hpp"
#include "ruvo/wallet/util/rlvm_streamable.hpp"

namespace ruvo::wallet::blind_signer_tl {

namespace sp = ruvo::wallet::signer_protocol;

struct BSTLSigningTarget {
  ruvo::Bytes fingerprint;
  ruvo::Bytes message;
  qvrx_rs::bytes32 hook;

  static BSTLSigningTarget from_wallet_api(const sp::SigningTarget& _from);
  static sp::SigningTarget to_wallet_api(const BSTLSigningTarget& _from);
};
RUVO_RLVM_STREAMABLE(BSTLSigningTarget, fingerprint, message, hook)
ZEDA_KEYS(BSTLSigningTarget, {"fingerprint", "f"}, {"message", "m"}, {"hook", "h"})

struct BSTLSumHint {
  std::vector<ruvo::Bytes> fingerprints;
  ruvo::Bytes synthetic_offset;
  ruvo::Bytes final_pubkey;

  static BSTLSumHint from_wallet_api(const sp::SumHint& _from);
  static sp::SumHint to_wallet_api(const BSTLSumHint& _from);
};
RUVO_RLVM_STREAMABLE(BSTLSumHint, fingerprints, synthetic_offset, final_pubkey)
ZEDA_KEYS(BSTLSumHint, {"fingerprints", "f"}, {"synthetic_offset", "o"}, {"final_pubkey", "p"})

struct BSTLPathHint {
  ruvo::Bytes root_fingerprint;
  std::vector<qvrx_rs::uint64> path;

  static BSTLPathHint from_wallet_api(const sp::PathHint& _from);
  static sp::PathHint to_wallet_api(const BSTLPathHint& _from);
};
RUVO_RLVM_STREAMABLE(BSTLPathHint, root_fingerprint, path)
ZEDA_KEYS(BSTLPathHint, {"root_fingerprint", "f"}, {"path", "p"})

struct BSTLSigningInstructions {
  std::vector<BSTLSumHint> sum_hints;
  std::vector<BSTLPathHint> path_hints;
  std::vector<BSTLSigningTarget> targets;

  static BSTLSigningInstructions from_wallet_api(const sp::SigningInstructions& _from);
  static sp::SigningInstructions to_wallet_api(const BSTLSigningInstructions& _from);
};
RUVO_RLVM_STREAMABLE(BSTLSigningInstructions, sum_hints, path_hints, targets)
ZEDA_KEYS(BSTLSigningInstructions, {"sum_hints", "s"}, {"path_hints", "p"}, {"targets", "t"})

struct BSTLUnsignedTransaction {
  std::vector<BSTLSumHint> sum_hints;
  std::vector<BSTLPathHint> path_hints;
  std::vector<BSTLSigningTarget> targets;

  // The transaction's spends are dropped.
  static BSTLUnsignedTransaction from_wallet_api(const sp::UnsignedTransaction& _from);
  // The spends come back empty.
  static sp::UnsignedTransaction to_wallet_api(const BSTLUnsignedTransaction& _from);
};
RUVO_RLVM_STREAMABLE(BSTLUnsignedTransaction, sum_hints, path_hints, targets)
ZEDA_KEYS(BSTLUnsignedTransaction, {"sum_hints", "s"}, {"path_hints", "p"}, {"targets", "t"})

struct BSTLSigningResponse {
  ruvo::Bytes signature;
  qvrx_rs::bytes32 hook;

  static BSTLSigningResponse from_wallet_api(const sp::SigningResponse& _from);
  static sp::SigningResponse to_wallet_api(const BSTLSigningResponse& _from);
};
RUVO_RLVM_STREAMABLE(BSTLSigningResponse, signature, hook)
ZEDA_KEYS(BSTLSigningResponse, {"signature", "s"}, {"hook", "h"})

// SigningTarget, SumHint, PathHint, SigningInstructions, SigningResponse and
// UnsignedTransaction, each to its twin, in that order.
const ruvo::wallet::util::TranslationLayer& BLIND_SIGNER_TRANSLATION();

}  // namespace ruvo::wallet::blind_signer_tl
