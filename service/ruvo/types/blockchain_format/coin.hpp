#pragma once
// Coin: the record of one coin (parent coin id, puzzle hash, amount), and two
// helpers over coin ids.
//
// Forms of this system (no outside peer reads them):
// - binary: parent_coin_info (32 bytes), puzzle_hash (32 bytes), amount
//   (8 bytes big-endian): 72 bytes;
// - JSON: {"parent_coin_info": "0x..", "puzzle_hash": "0x..", "amount": n};
// - the coin id, name(): SHA-256 of parent_coin_info || puzzle_hash ||
//   int_to_bytes(amount) (the amount in its shortest signed form, as RLVM
//   programs that compute coin ids write it).
// Plain values; any thread.

#include <tuple>
#include <vector>

#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::types::blockchain_format {

struct Coin {
  qvrx_rs::bytes32 parent_coin_info;
  qvrx_rs::bytes32 puzzle_hash;
  qvrx_rs::uint64 amount;

  qvrx_rs::bytes32 name() const;
};
RUVO_STREAMABLE(Coin, parent_coin_info, puzzle_hash, amount)

// parent_coin_info, puzzle_hash, amount.
std::tuple<qvrx_rs::bytes32, qvrx_rs::bytes32, qvrx_rs::uint64> coin_as_list(const Coin& c);

// One id: SHA-256 of it. Otherwise the ids sorted in place into descending
// byte order (the caller sees that order), duplicates kept, and SHA-256 of
// their concatenation; an empty list hashes the empty string.
qvrx_rs::bytes32 hash_coin_ids(std::vector<qvrx_rs::bytes32>& coin_ids);

}  // namespace ruvo::types::blockchain_format
