/*
 * Holds the charges as 64-bit unsigned compile-time constants, with no state or functions. A flat
 * charge stands alone, as IF_COST does, while a charge that grows with the input is split into a
 * base and one or more rates. Sums and products of these wrap silently past 64 bits, and so does a
 * subtraction that would go below zero.
 */
#pragma once
// The cost model of RLVM evaluation: what the evaluator and each operator
// charge, in the network's cost units. These numbers are consensus: every
// node of the network must price a program the same way, so they never change.

#include <cstdint>

namespace rlvm::costs {

inline constexpr std::uint64_t IF_COST = 33;
inline constexpr std::uint64_t CONS_COST = 50;
inline constexpr std::uint64_t FIRST_COST = 30;
inline constexpr std::uint64_t REST_COST = 30;
inline constexpr std::uint64_t LISTP_COST = 19;

inline constexpr std::uint64_t MALLOC_COST_PER_BYTE = 10;

inline constexpr std::uint64_t ARITH_BASE_COST = 99;
inline constexpr std::uint64_t ARITH_COST_PER_BYTE = 3;
inline constexpr std::uint64_t ARITH_COST_PER_ARG = 320;

inline constexpr std::uint64_t LOG_BASE_COST = 100;
inline constexpr std::uint64_t LOG_COST_PER_BYTE = 3;
inline constexpr std::uint64_t LOG_COST_PER_ARG = 264;

inline constexpr std::uint64_t GRS_BASE_COST = 117;
inline constexpr std::uint64_t GRS_COST_PER_BYTE = 1;

// Equal in value to the GRS pair but defined separately, so changing one leaves the other alone.
inline constexpr std::uint64_t EQ_BASE_COST = 117;
inline constexpr std::uint64_t EQ_COST_PER_BYTE = 1;

inline constexpr std::uint64_t GR_BASE_COST = 498;
inline constexpr std::uint64_t GR_COST_PER_BYTE = 2;

// Both parts exceed their DIV counterparts, so the same byte count is dearer here at any size.
inline constexpr std::uint64_t DIVMOD_BASE_COST = 1116;
inline constexpr std::uint64_t DIVMOD_COST_PER_BYTE = 6;

inline constexpr std::uint64_t DIV_BASE_COST = 988;
inline constexpr std::uint64_t DIV_COST_PER_BYTE = 4;

// Taken as base plus rates, two arguments of 32 bytes each come to 87 + 2 * 134 + 64 * 2 = 483.
inline constexpr std::uint64_t SHA256_BASE_COST = 87;
inline constexpr std::uint64_t SHA256_COST_PER_ARG = 134;
inline constexpr std::uint64_t SHA256_COST_PER_BYTE = 2;

// The rate needs the 64-bit type: 3196 arguments at 1343980 each already pass the 32-bit range.
inline constexpr std::uint64_t POINT_ADD_BASE_COST = 101094;
inline constexpr std::uint64_t POINT_ADD_COST_PER_ARG = 1343980;

inline constexpr std::uint64_t PUBKEY_BASE_COST = 1325730;
inline constexpr std::uint64_t PUBKEY_COST_PER_BYTE = 38;

// Dividing by the integer divider below truncates: a size product of 10 * 12 = 120 yields 0, and
// 16 * 16 = 256 yields 2.
inline constexpr std::uint64_t MUL_BASE_COST = 92;
inline constexpr std::uint64_t MUL_COST_PER_OP = 885;
inline constexpr std::uint64_t MUL_LINEAR_COST_PER_BYTE = 6;
// A divisor of the size product, not a cost.
inline constexpr std::uint64_t MUL_SQUARE_COST_PER_BYTE_DIVIDER = 128;

inline constexpr std::uint64_t STRLEN_BASE_COST = 173;
inline constexpr std::uint64_t STRLEN_COST_PER_BYTE = 1;

inline constexpr std::uint64_t PATH_LOOKUP_BASE_COST = 40;
inline constexpr std::uint64_t PATH_LOOKUP_COST_PER_LEG = 4;
inline constexpr std::uint64_t PATH_LOOKUP_COST_PER_ZERO_BYTE = 4;

inline constexpr std::uint64_t CONCAT_BASE_COST = 142;
inline constexpr std::uint64_t CONCAT_COST_PER_ARG = 135;
inline constexpr std::uint64_t CONCAT_COST_PER_BYTE = 3;

inline constexpr std::uint64_t BOOL_BASE_COST = 200;
inline constexpr std::uint64_t BOOL_COST_PER_ARG = 300;

// The per-byte rate matches LSHIFT, so the two differ by 319 at equal sizes.
inline constexpr std::uint64_t ASHIFT_BASE_COST = 596;
inline constexpr std::uint64_t ASHIFT_COST_PER_BYTE = 3;

inline constexpr std::uint64_t LSHIFT_BASE_COST = 277;
inline constexpr std::uint64_t LSHIFT_COST_PER_BYTE = 3;

inline constexpr std::uint64_t LOGNOT_BASE_COST = 331;
inline constexpr std::uint64_t LOGNOT_COST_PER_BYTE = 3;

inline constexpr std::uint64_t APPLY_COST = 90;
inline constexpr std::uint64_t QUOTE_COST = 20;

}  // namespace rlvm::costs
