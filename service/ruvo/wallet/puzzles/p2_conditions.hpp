#pragma once
// The pay-to-conditions puzzle (c (q . 1) 2): run on (conditions), it returns
// (q . conditions), a program that returns those conditions whatever its
// solution.

#include "rlvm/castable.hpp"
#include "ruvo/types/blockchain_format/program.hpp"

namespace ruvo::wallet::puzzles::p2_conditions {

// Parsed from the compiled puzzle table once, on first use.
const types::blockchain_format::Program& MOD();

// MOD run on (conditions): (q . conditions). `conditions` is any value
// Program::to converts (as a rule a list of (opcode args...) lists).
types::blockchain_format::Program puzzle_for_conditions(const rlvm::Castable& conditions);

// ((q . conditions) ()).
types::blockchain_format::Program solution_for_conditions(const rlvm::Castable& conditions);

}  // namespace ruvo::wallet::puzzles::p2_conditions
