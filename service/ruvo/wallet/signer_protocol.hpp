#pragma once
// The records that pass between a wallet and a transaction signer: the
// spends of a transaction, the instructions naming the keys and messages to
// sign, the signer's answers and the signed transaction. All are
// rlvm-streamable (ruvo/wallet/util/rlvm_streamable.hpp): their field names
// are the keys of their RLVM form. No byte string or text here is read or
// checked; each holds what the party filling it put there. Plain values; any
// thread.

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/types/blockchain_format/coin_spend.hpp"
#include "ruvo/types/blockchain_format/program.hpp"
#include "ruvo/wallet/util/rlvm_streamable.hpp"

namespace ruvo::wallet::signer_protocol {

using ruvo::types::blockchain_format::Program;

// A coin as the signer sees it (apart from the chain's Coin, whose first
// field is parent_coin_info).
struct Coin {
  qvrx_rs::bytes32 parent_coin_id;
  qvrx_rs::bytes32 puzzle_hash;
  qvrx_rs::uint64 amount{0};
};
RUVO_RLVM_STREAMABLE(Coin, parent_coin_id, puzzle_hash, amount)

struct Spend {
  Coin coin;
  Program puzzle = Program::null();
  Program solution = Program::null();

  static Spend from_coin_spend(const ruvo::types::blockchain_format::CoinSpend& coin_spend);
  ruvo::types::blockchain_format::CoinSpend as_coin_spend() const;
};
RUVO_RLVM_STREAMABLE(Spend, coin, puzzle, solution)

struct TransactionInfo {
  std::vector<Spend> spends;
};
RUVO_RLVM_STREAMABLE(TransactionInfo, spends)

struct SigningTarget {
  ruvo::Bytes fingerprint;
  ruvo::Bytes message;
  qvrx_rs::bytes32 hook;
};
RUVO_RLVM_STREAMABLE(SigningTarget, fingerprint, message, hook)

struct SumHint {
  std::vector<ruvo::Bytes> fingerprints;
  ruvo::Bytes synthetic_offset;
  ruvo::Bytes final_pubkey;
};
RUVO_RLVM_STREAMABLE(SumHint, fingerprints, synthetic_offset, final_pubkey)

struct PathHint {
  ruvo::Bytes root_fingerprint;
  std::vector<qvrx_rs::uint64> path;
};
RUVO_RLVM_STREAMABLE(PathHint, root_fingerprint, path)

struct KeyHints {
  std::vector<SumHint> sum_hints;
  std::vector<PathHint> path_hints;
};
RUVO_RLVM_STREAMABLE(KeyHints, sum_hints, path_hints)

struct SigningInstructions {
  KeyHints key_hints;
  std::vector<SigningTarget> targets;
};
RUVO_RLVM_STREAMABLE(SigningInstructions, key_hints, targets)

struct UnsignedTransaction {
  TransactionInfo transaction_info;
  SigningInstructions signing_instructions;
};
RUVO_RLVM_STREAMABLE(UnsignedTransaction, transaction_info, signing_instructions)

struct SigningResponse {
  ruvo::Bytes signature;
  qvrx_rs::bytes32 hook;
};
RUVO_RLVM_STREAMABLE(SigningResponse, signature, hook)

struct Signature {
  std::string type;
  ruvo::Bytes signature;
};
RUVO_RLVM_STREAMABLE(Signature, type, signature)

struct SignedTransaction {
  TransactionInfo transaction_info;
  std::vector<Signature> signatures;
};
RUVO_RLVM_STREAMABLE(SignedTransaction, transaction_info, signatures)

}  // namespace ruvo::wallet::signer_protocol
