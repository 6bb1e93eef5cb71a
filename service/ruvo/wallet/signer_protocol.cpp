/*
 * Converts a spend between the chain's record, which holds serialized programs, and the signer's,
 * which holds program values. The two functions mirror each other, so a change to one needs its
 * counterpart.
 */
#include "ruvo/wallet/signer_protocol.hpp"

#include "ruvo/types/blockchain_format/serialized_program.hpp"

namespace ruvo::wallet::signer_protocol {

namespace chain = ruvo::types::blockchain_format;

Spend Spend::from_coin_spend(const chain::CoinSpend& coin_spend) {
  const chain::Coin& c = coin_spend.coin;
  // Parent id and puzzle hash are both bytes32, so only their order here keeps them apart.
  return Spend{Coin{c.parent_coin_info, c.puzzle_hash, qvrx_rs::uint64(c.amount)}, coin_spend.puzzle_reveal.to_program(),
               coin_spend.solution.to_program()};
}

chain::CoinSpend Spend::as_coin_spend() const {
  return chain::CoinSpend{chain::Coin{coin.parent_coin_id, coin.puzzle_hash, coin.amount},
                          chain::SerializedProgram::from_program(puzzle),
                          chain::SerializedProgram::from_program(solution)};
}

}  // namespace ruvo::wallet::signer_protocol
