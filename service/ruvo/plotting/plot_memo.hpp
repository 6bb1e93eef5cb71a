#pragma once
// The plot memo: the bytes every plot file carries, naming the keys the plot
// belongs to. Two layouts, told apart by length alone:
//   128 bytes: pool public key (48) | farmer public key (48) | local master secret key (32)
//   112 bytes: pool contract puzzle hash (32) | farmer public key (48) | local master secret key (32)
// The memo holds a secret key: never log it. Pure functions; any thread.

#include <variant>

#include "base/bytes.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "qvrx_rs/sized_bytes.hpp"

namespace ruvo::plotting {

inline constexpr std::size_t PLOT_MEMO_PK_SIZE = 128;
inline constexpr std::size_t PLOT_MEMO_PH_SIZE = 112;

// The parts of a memo; `pool` holds a G1Element for the 128-byte layout and a
// bytes32 (the pool contract puzzle hash) for the 112-byte one.
struct PlotMemoParts {
  std::variant<qvrx_rs::G1Element, qvrx_rs::bytes32> pool;
  qvrx_rs::G1Element farmer_public_key;
  qvrx_rs::PrivateKey local_master_sk;
};

// Splits a memo. Another length: ruvo::ValueError "Invalid number of bytes
// <length>". Bytes that are no valid point or key: the BLS reader's
// ruvo::ValueError.
PlotMemoParts parse_plot_info(ruvo::ByteView memo);

// The 128-byte memo of the public-key form.
ruvo::Bytes stream_plot_info_pk(const qvrx_rs::G1Element& pool_public_key,
                                const qvrx_rs::G1Element& farmer_public_key,
                                const qvrx_rs::PrivateKey& local_master_sk);

// The 112-byte memo of the contract form.
ruvo::Bytes stream_plot_info_ph(const qvrx_rs::bytes32& pool_contract_puzzle_hash,
                                const qvrx_rs::G1Element& farmer_public_key,
                                const qvrx_rs::PrivateKey& local_master_sk);

}  // namespace ruvo::plotting
