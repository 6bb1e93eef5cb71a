/*
 * Makes type descriptors and compares and hashes them by name and arguments, the text being set
 * once at creation and left out of identity. Equality and hash must go on using the same fields,
 * since descriptors serve as map keys.
 */
#include "ruvo_base/meta/typing.hpp"

#include <functional>

namespace ruvo_base::meta {

TypeDesc TypeDesc::plain(std::string name) {
  TypeDesc t;
  t.text_ = name;
  t.name_ = std::move(name);
  return t;
}

std::optional<TypeDesc> TypeDesc::origin() const {
  if (!args_) return std::nullopt;
  return plain(name_);
}

bool operator==(const TypeDesc& a, const TypeDesc& b) noexcept { return a.name_ == b.name_ && a.args_ == b.args_; }

std::size_t TypeDesc::hash() const noexcept {
  std::size_t seed = std::hash<std::string>{}(name_);
  auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  if (args_) {
    // The size plus one is mixed in even for zero arguments, so an alias with none takes one more
    // mixing step than the plain type it differs from.
    mix(args_->size() + 1);
    for (const TypeDesc& a : *args_) mix(a.hash());
  }
  return seed;
}

TypeDesc GenericAlias(const TypeDesc& origin, std::vector<TypeDesc> args, std::optional<std::string> text) {
  TypeDesc t;
  t.name_ = origin.name();
  if (text) {
    t.text_ = std::move(*text);
  } else {
    t.text_ = origin.name() + "[";
    for (std::size_t i = 0; i < args.size(); ++i) t.text_ += (i ? ", " : "") + args[i].text();
    t.text_ += "]";
  }
  // Moved last, because the text above is built from the arguments.
  t.args_ = std::move(args);
  return t;
}

}  // namespace ruvo_base::meta
