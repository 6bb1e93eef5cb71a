#pragma once
// The pay-to-conditions puzzle (c (q . 1) 2): it returns (q . conditions)
// for its argument, a program that returns those conditions whatever its
// solution. Building that program needs the evaluator, which this build
// does not carry yet; the module program is here.

#include "ruvo/types/blockchain_format/program.hpp"

namespace ruvo::wallet::puzzles::p2_conditions {

// Parsed from the compiled puzzle table once, on first use.
const types::blockchain_format::Program& MOD();

}  // namespace ruvo::wallet::puzzles::p2_conditions
