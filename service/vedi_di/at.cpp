#include "vedi_di/at.hpp"

#include <string>
#include <utility>

#include "base/error_kinds.hpp"

namespace vedi_di {

void throw_illegal_path_character(std::string_view position, std::size_t index) {
  // The whole character: a UTF-8 sequence is not cut in the message.
  const auto lead = static_cast<unsigned char>(position[index]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::string c(position.substr(index, length));
  if (c.size() == 1 && c[0] >= 'A' && c[0] <= 'Z') c[0] = static_cast<char>(c[0] - 'A' + 'a');
  throw ruvo::ValueError("`at` got illegal character `" + c + "`. Only `f` & `r` allowed");
}

rlvm::NodePtr at(const rlvm::NodePtr& obj, std::string_view position) {
  auto reached = walk_path(obj, position, [](const rlvm::NodePtr& v) -> std::optional<std::pair<rlvm::NodePtr, rlvm::NodePtr>> {
    if (!v->is_pair()) return std::nullopt;
    return std::pair(v->first(), v->rest());
  });
  return reached ? std::move(*reached) : rlvm::NodePtr();
}

}  // namespace vedi_di
