/*
 * Packs a plot's pool part, farmer public key and local master secret key into a memo, and splits
 * such a memo again. The two writers append the parts in the order in which parse_plot_info reads
 * them, so order and offsets must change together. The bytes carry no tag, which is why each
 * writer checks its final length.
 */
#include "ruvo/plotting/plot_memo.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::plotting {

namespace {

// Takes anything with begin and end, so serialized keys and a bytes32 go through the same code.
template <class Bytes>
void append(ruvo::Bytes& out, const Bytes& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

PlotMemoParts parse_plot_info(ruvo::ByteView memo) {
  // Offsets add up as 0 + 48 = 48, 48 + 48 = 96 and 96 + 32 = 128.
  if (memo.size() == PLOT_MEMO_PK_SIZE) {
    return PlotMemoParts{qvrx_rs::G1Element::from_bytes(memo.subspan(0, 48)),
                         qvrx_rs::G1Element::from_bytes(memo.subspan(48, 48)),
                         qvrx_rs::PrivateKey::from_bytes(memo.subspan(96, 32))};
  }
  // The pool part is 16 bytes shorter here, so the later parts start 16 bytes earlier, at 32 and
  // 80, and end at 112.
  if (memo.size() == PLOT_MEMO_PH_SIZE) {
    return PlotMemoParts{qvrx_rs::bytes32(memo.subspan(0, 32)),
                         qvrx_rs::G1Element::from_bytes(memo.subspan(32, 48)),
                         qvrx_rs::PrivateKey::from_bytes(memo.subspan(80, 32))};
  }
  throw ruvo::ValueError("Invalid number of bytes " + std::to_string(memo.size()));
}

ruvo::Bytes stream_plot_info_pk(const qvrx_rs::G1Element& pool_public_key,
                                const qvrx_rs::G1Element& farmer_public_key,
                                const qvrx_rs::PrivateKey& local_master_sk) {
  ruvo::Bytes memo;
  memo.reserve(PLOT_MEMO_PK_SIZE);
  append(memo, pool_public_key.to_bytes());
  append(memo, farmer_public_key.to_bytes());
  append(memo, local_master_sk.to_bytes());
  // 48 + 48 + 32 must give 128; a memo of another length could not be parsed back.
  if (memo.size() != PLOT_MEMO_PK_SIZE) throw ruvo::AssertionFailure();
  return memo;
}

ruvo::Bytes stream_plot_info_ph(const qvrx_rs::bytes32& pool_contract_puzzle_hash,
                                const qvrx_rs::G1Element& farmer_public_key,
                                const qvrx_rs::PrivateKey& local_master_sk) {
  ruvo::Bytes memo;
  memo.reserve(PLOT_MEMO_PH_SIZE);
  append(memo, pool_contract_puzzle_hash);
  append(memo, farmer_public_key.to_bytes());
  append(memo, local_master_sk.to_bytes());
  if (memo.size() != PLOT_MEMO_PH_SIZE) throw ruvo::AssertionFailure();
  return memo;
}

}  // namespace ruvo::plotting
