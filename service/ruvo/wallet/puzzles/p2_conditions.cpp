#include "ruvo/wallet/puzzles/p2_conditions.hpp"

#include "ruvo_puzzles_py/programs.hpp"

namespace ruvo::wallet::puzzles::p2_conditions {

const types::blockchain_format::Program& MOD() {
  static const auto mod = types::blockchain_format::Program::from_bytes(ruvo_puzzles_py::programs::P2_CONDITIONS());
  return mod;
}

}  // namespace ruvo::wallet::puzzles::p2_conditions
