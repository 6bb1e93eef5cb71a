#pragma once
// Path walks: a text of "f" (first) and "r" (rest) steps from a tree's root,
// read left to right, upper case taken as lower case. An atom met before the
// path ends answers none; the empty path answers the start itself. Any other
// character fails, when the walk reaches it, with ruvo::ValueError "`at` got
// illegal character `c`. Only `f` & `r` allowed" (c lowered); characters
// after an atom are never looked at. Any thread.

#include <optional>
#include <string_view>

#include "rlvm/node.hpp"

namespace vedi_di {

[[noreturn]] void throw_illegal_path_character(std::string_view position, std::size_t index);

// The walk over any value with a pair accessor: `pair_of(v)` answers an
// optional (first, rest) of v.
template <class Value, class PairOf>
std::optional<Value> walk_path(const Value& start, std::string_view position, PairOf&& pair_of) {
  std::optional<Value> v = start;
  for (std::size_t i = 0; i < position.size(); ++i) {
    auto pair = pair_of(*v);
    if (!pair) return std::nullopt;
    char c = position[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == 'f') {
      v = std::move(pair->first);
    } else if (c == 'r') {
      v = std::move(pair->second);
    } else {
      throw_illegal_path_character(position, i);
    }
  }
  return v;
}

// The node reached (the very child node the tree holds), or null.
rlvm::NodePtr at(const rlvm::NodePtr& obj, std::string_view position);

}  // namespace vedi_di
