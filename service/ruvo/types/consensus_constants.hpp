#pragma once
// ConsensusConstants: the network's consensus constants as one immutable
// record of 46 named fields (sized integers and bytes32). Fields are read by
// name in code (constants.NUM_SPS_SUB_SLOT); the operations here serve the
// code that works with field names as texts (configuration overrides).
//
// A value: copy freely, share between threads freely, never change one in
// place (replace makes a new record).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gmpxx.h>

#include "base/bytes.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/util/streamable.hpp"

namespace ruvo::types {

// X(type, name) for every field, in declaration order.
#define RUVO_CONSENSUS_CONSTANTS_FIELDS(X)           \
  X(qvrx_rs::uint32, SLOT_BLOCKS_TARGET)              \
  X(qvrx_rs::uint8, MIN_BLOCKS_PER_CHALLENGE_BLOCK)   \
  X(qvrx_rs::uint32, MAX_SUB_SLOT_BLOCKS)             \
  X(qvrx_rs::uint32, NUM_SPS_SUB_SLOT)                \
  X(qvrx_rs::uint64, SUB_SLOT_ITERS_STARTING)         \
  X(qvrx_rs::uint128, DIFFICULTY_CONSTANT_FACTOR)     \
  X(qvrx_rs::uint64, DIFFICULTY_STARTING)             \
  X(qvrx_rs::uint32, DIFFICULTY_CHANGE_MAX_FACTOR)    \
  X(qvrx_rs::uint32, SUB_EPOCH_BLOCKS)                \
  X(qvrx_rs::uint32, EPOCH_BLOCKS)                    \
  X(qvrx_rs::uint8, SIGNIFICANT_BITS)                 \
  X(qvrx_rs::uint16, DISCRIMINANT_SIZE_BITS)          \
  X(qvrx_rs::uint8, NUMBER_ZERO_BITS_PLOT_FILTER)     \
  X(qvrx_rs::uint8, MIN_PLOT_SIZE)                    \
  X(qvrx_rs::uint8, MAX_PLOT_SIZE)                    \
  X(qvrx_rs::uint16, SUB_SLOT_TIME_TARGET)            \
  X(qvrx_rs::uint8, NUM_SP_INTERVALS_EXTRA)           \
  X(qvrx_rs::uint32, MAX_FUTURE_TIME2)                \
  X(qvrx_rs::uint8, NUMBER_OF_TIMESTAMPS)             \
  X(qvrx_rs::bytes32, GENESIS_CHALLENGE)              \
  X(qvrx_rs::bytes32, AGG_SIG_ME_ADDITIONAL_DATA)     \
  X(qvrx_rs::bytes32, AGG_SIG_PARENT_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, AGG_SIG_PUZZLE_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, AGG_SIG_AMOUNT_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA) \
  X(qvrx_rs::bytes32, GENESIS_PRE_FARM_POOL_PUZZLE_HASH)     \
  X(qvrx_rs::bytes32, GENESIS_PRE_FARM_FARMER_PUZZLE_HASH)   \
  X(qvrx_rs::uint8, MAX_VDF_WITNESS_SIZE)             \
  X(qvrx_rs::uint8, MEMPOOL_BLOCK_BUFFER)             \
  X(qvrx_rs::uint64, MAX_COIN_AMOUNT)                 \
  X(qvrx_rs::uint64, MAX_BLOCK_COST_RLVM)             \
  X(qvrx_rs::uint64, COST_PER_BYTE)                   \
  X(qvrx_rs::uint8, WEIGHT_PROOF_THRESHOLD)           \
  X(qvrx_rs::uint32, BLOCKS_CACHE_SIZE)               \
  X(qvrx_rs::uint32, WEIGHT_PROOF_RECENT_BLOCKS)      \
  X(qvrx_rs::uint32, MAX_BLOCK_COUNT_PER_REQUESTS)    \
  X(qvrx_rs::uint32, MAX_GENERATOR_SIZE)              \
  X(qvrx_rs::uint32, MAX_GENERATOR_REF_LIST_SIZE)     \
  X(qvrx_rs::uint64, POOL_SUB_SLOT_ITERS)             \
  X(qvrx_rs::uint32, SOFT_FORK6_HEIGHT)               \
  X(qvrx_rs::uint32, HARD_FORK_HEIGHT)                \
  X(qvrx_rs::uint32, PLOT_FILTER_128_HEIGHT)          \
  X(qvrx_rs::uint32, PLOT_FILTER_64_HEIGHT)           \
  X(qvrx_rs::uint32, PLOT_FILTER_32_HEIGHT)

struct ConsensusConstants {
#define RUVO_CONSENSUS_CONSTANTS_MEMBER(type, name) type name;
  RUVO_CONSENSUS_CONSTANTS_FIELDS(RUVO_CONSENSUS_CONSTANTS_MEMBER)
#undef RUVO_CONSENSUS_CONSTANTS_MEMBER
};

RUVO_STREAMABLE(ConsensusConstants, SLOT_BLOCKS_TARGET, MIN_BLOCKS_PER_CHALLENGE_BLOCK, MAX_SUB_SLOT_BLOCKS,
                NUM_SPS_SUB_SLOT, SUB_SLOT_ITERS_STARTING, DIFFICULTY_CONSTANT_FACTOR, DIFFICULTY_STARTING,
                DIFFICULTY_CHANGE_MAX_FACTOR, SUB_EPOCH_BLOCKS, EPOCH_BLOCKS, SIGNIFICANT_BITS,
                DISCRIMINANT_SIZE_BITS, NUMBER_ZERO_BITS_PLOT_FILTER, MIN_PLOT_SIZE, MAX_PLOT_SIZE,
                SUB_SLOT_TIME_TARGET, NUM_SP_INTERVALS_EXTRA, MAX_FUTURE_TIME2, NUMBER_OF_TIMESTAMPS,
                GENESIS_CHALLENGE, AGG_SIG_ME_ADDITIONAL_DATA, AGG_SIG_PARENT_ADDITIONAL_DATA,
                AGG_SIG_PUZZLE_ADDITIONAL_DATA, AGG_SIG_AMOUNT_ADDITIONAL_DATA,
                AGG_SIG_PUZZLE_AMOUNT_ADDITIONAL_DATA, AGG_SIG_PARENT_AMOUNT_ADDITIONAL_DATA,
                AGG_SIG_PARENT_PUZZLE_ADDITIONAL_DATA, GENESIS_PRE_FARM_POOL_PUZZLE_HASH,
                GENESIS_PRE_FARM_FARMER_PUZZLE_HASH, MAX_VDF_WITNESS_SIZE, MEMPOOL_BLOCK_BUFFER, MAX_COIN_AMOUNT,
                MAX_BLOCK_COST_RLVM, COST_PER_BYTE, WEIGHT_PROOF_THRESHOLD, BLOCKS_CACHE_SIZE,
                WEIGHT_PROOF_RECENT_BLOCKS, MAX_BLOCK_COUNT_PER_REQUESTS, MAX_GENERATOR_SIZE,
                MAX_GENERATOR_REF_LIST_SIZE, POOL_SUB_SLOT_ITERS, SOFT_FORK6_HEIGHT, HARD_FORK_HEIGHT,
                PLOT_FILTER_128_HEIGHT, PLOT_FILTER_64_HEIGHT, PLOT_FILTER_32_HEIGHT)

// A field's value as the by-name operations see it: an integer for an
// integer field, the bytes of a bytes32 field.
using ConstantValue = std::variant<mpz_class, ruvo::Bytes>;

// One named change for replace.
struct ConstantChange {
  std::string name;
  ConstantValue value;
};

// The field names in declaration order (46).
const std::vector<std::string_view>& consensus_constants_field_names();

// Whether the record has a field of that name (case-sensitive).
bool has_field(std::string_view name);

// The value of the field `name`; ruvo::AttributeError for a name that is no
// field.
ConstantValue get_field(const ConsensusConstants& constants, std::string_view name);

// A new record equal to `constants` except for the named fields. Errors, and
// then no record: a name that is no field (ruvo::TypeError), an integer for
// a bytes field or bytes for an integer field (ruvo::TypeError), an integer
// out of the field's range or bytes of another length than 32
// (ruvo::ValueError of the sized type).
ConsensusConstants replace(const ConsensusConstants& constants, const std::vector<ConstantChange>& changes);

}  // namespace ruvo::types
