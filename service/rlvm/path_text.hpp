#pragma once
// The one error text of a path walk ("f" first, "r" rest, upper case read as
// lower case) that meets any other character, shared by every layer that
// walks paths so that they all name the character alike.

#include <cstddef>
#include <string_view>

namespace rlvm {

// ruvo::ValueError "`at` got illegal character `c`. Only `f` & `r` allowed",
// where c is the character at byte `index` of `position` as the walk reads
// it: lowered, and whole (a UTF-8 sequence is not cut).
[[noreturn]] void throw_illegal_path_character(std::string_view position, std::size_t index);

}  // namespace rlvm
