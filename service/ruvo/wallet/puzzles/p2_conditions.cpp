/*
 * Turns conditions into a puzzle by running a fixed program on them, and pairs that puzzle with an
 * empty solution.
 */
#include "ruvo/wallet/puzzles/p2_conditions.hpp"

#include "ruvo_puzzles_py/programs.hpp"

namespace ruvo::wallet::puzzles::p2_conditions {

using types::blockchain_format::Program;

const Program& MOD() {
  static const auto mod = Program::from_bytes(ruvo_puzzles_py::programs::P2_CONDITIONS());
  return mod;
}

Program puzzle_for_conditions(const rlvm::Castable& conditions) {
  // The extra list makes the conditions the first argument. Passed bare, path 2 in MOD would pick
  // out only the first condition.
  return MOD().run(rlvm::list({conditions}));
}

Program solution_for_conditions(const rlvm::Castable& conditions) {
  return Program::to(rlvm::list({puzzle_for_conditions(conditions), 0}));
}

}  // namespace ruvo::wallet::puzzles::p2_conditions
