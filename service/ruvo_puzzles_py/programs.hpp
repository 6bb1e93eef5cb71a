#pragma once
// The table of compiled puzzle programs of the network, by name: each row
// holds a program's RLVM serialisation (exactly one tree) and its tree hash.
//
// This build carries two programs: P2_CONDITIONS and
// P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE, the ones the standard puzzles load.
// The other rows are listed by name (table order) and answer "not available
// in this build": their bytes are not part of this program.
//
// Constants are made once, on first use; any thread.

#include <array>
#include <string_view>

#include "base/bytes.hpp"

namespace ruvo_puzzles_py::programs {

struct CompiledPuzzle {
  std::string_view name;   // the program constant's name, e.g. "P2_CONDITIONS"
  ruvo::Bytes program;     // the serialised program
  ruvo::Bytes hash;        // 32 bytes: its tree hash
};

const ruvo::Bytes& P2_CONDITIONS();
const ruvo::Bytes& P2_CONDITIONS_HASH();
const ruvo::Bytes& P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE();
const ruvo::Bytes& P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE_HASH();

// All 64 program names, in table order.
const std::array<std::string_view, 64>& program_names();

// The row of a program name (the hash constant is the name + "_HASH").
// ruvo::KeyError "unknown puzzle NAME" for a name not in the table;
// ruvo::ValueError "NAME: not available in this build" for a listed row
// whose bytes this build does not carry.
const CompiledPuzzle& puzzle(std::string_view name);

// Whether this build carries the row's bytes.
bool available(std::string_view name);

}  // namespace ruvo_puzzles_py::programs
