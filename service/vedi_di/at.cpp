/*
 * Walks a node tree by giving walk_path an accessor for a node's two children, and turns its empty
 * result into a null node.
 */
#include "vedi_di/at.hpp"

#include <string>
#include <utility>

#include "rlvm/path_text.hpp"

namespace vedi_di {

void throw_illegal_path_character(std::string_view position, std::size_t index) {
  rlvm::throw_illegal_path_character(position, index);
}

rlvm::NodePtr at(const rlvm::NodePtr& obj, std::string_view position) {
  auto reached = walk_path(obj, position, [](const rlvm::NodePtr& v) -> std::optional<std::pair<rlvm::NodePtr, rlvm::NodePtr>> {
    if (!v->is_pair()) return std::nullopt;
    return std::pair(v->first(), v->rest());
  });
  return reached ? std::move(*reached) : rlvm::NodePtr();
}

}  // namespace vedi_di
