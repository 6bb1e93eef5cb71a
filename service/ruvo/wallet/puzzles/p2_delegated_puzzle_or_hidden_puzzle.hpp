#pragma once
// The standard coin puzzle: pay to a delegated puzzle or a hidden puzzle. A
// coin is locked to a synthetic public key, the owner's key plus the public
// key of an offset derived from that key and a hidden puzzle's tree hash. It
// is spent with a delegated puzzle signed by the synthetic key, or by
// revealing the owner's key and the hidden puzzle.
//
// Puzzle hashes are computed from hashes alone (QUOTED_MOD_HASH and the key
// atom's hash: eight short SHA-256s); synthetic keys are cached (1000 each,
// least recently used dropped; guarded, so any thread may call). No argument
// is checked beyond what the key types check.

#include <gmpxx.h>

#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/types/blockchain_format/program.hpp"

namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle {

using qvrx_rs::bytes32;
using qvrx_rs::G1Element;
using qvrx_rs::PrivateKey;
using types::blockchain_format::Program;

// (9): the equality operator without arguments; run, it fails at once, so a
// coin with this hidden puzzle is spent only through the delegated path.
const Program& DEFAULT_HIDDEN_PUZZLE();
const bytes32& DEFAULT_HIDDEN_PUZZLE_HASH();
const Program& MOD();
// The tree hash of (q . MOD).
const bytes32& QUOTED_MOD_HASH();
// The order r of the BLS12-381 groups.
const mpz_class& GROUP_ORDER();

// SHA-256(public_key || hidden_puzzle_hash) read as a signed integer, then
// reduced into [0, GROUP_ORDER).
mpz_class calculate_synthetic_offset(const G1Element& public_key, const bytes32& hidden_puzzle_hash);
G1Element calculate_synthetic_public_key(const G1Element& public_key, const bytes32& hidden_puzzle_hash);
PrivateKey calculate_synthetic_secret_key(const PrivateKey& secret_key, const bytes32& hidden_puzzle_hash);

Program puzzle_for_synthetic_public_key(const G1Element& synthetic_public_key);
bytes32 puzzle_hash_for_synthetic_public_key(const G1Element& synthetic_public_key);
Program puzzle_for_public_key_and_hidden_puzzle_hash(const G1Element& public_key, const bytes32& hidden_puzzle_hash);
bytes32 puzzle_hash_for_public_key_and_hidden_puzzle_hash(const G1Element& public_key,
                                                          const bytes32& hidden_puzzle_hash);
Program puzzle_for_public_key_and_hidden_puzzle(const G1Element& public_key, const Program& hidden_puzzle);
Program puzzle_for_pk(const G1Element& public_key);
// The standard puzzle hash of a key (with the default hidden puzzle).
bytes32 puzzle_hash_for_pk(const G1Element& public_key);

// (() delegated_puzzle solution).
Program solution_for_delegated_puzzle(const Program& delegated_puzzle, const Program& solution);
// (hidden_public_key hidden_puzzle solution_to_hidden_puzzle).
Program solution_for_hidden_puzzle(const G1Element& hidden_public_key, const Program& hidden_puzzle,
                                   const Program& solution_to_hidden_puzzle);
// (() (q . conditions) ()): the delegated spend of the pay-to-conditions
// puzzle of `conditions`.
Program solution_for_conditions(const rlvm::Castable& conditions);

}  // namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle
