#pragma once
// Type descriptors made at run time: a plain type (known by its name) or a
// generic alias, an origin given an ordered tuple of argument descriptors
// (a list of integers: origin "list", arguments (int)). Descriptors are plain
// values; equality and hashing go by origin and arguments only, never by the
// text form, so two spellings of one type are one key.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ruvo_base::meta {

class TypeDesc {
 public:
  // A plain type: its own origin, no arguments.
  static TypeDesc plain(std::string name);

  // The plain type's name, or the origin's for a generic alias.
  const std::string& name() const noexcept { return name_; }
  // None for a plain type.
  const std::optional<std::vector<TypeDesc>>& args() const noexcept { return args_; }
  bool is_generic() const noexcept { return args_.has_value(); }
  // The origin of a generic alias; none for a plain type.
  std::optional<TypeDesc> origin() const;
  // "int", "list[int]", or the text given when it was made.
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const TypeDesc& a, const TypeDesc& b) noexcept;
  std::size_t hash() const noexcept;

 private:
  friend TypeDesc GenericAlias(const TypeDesc& origin, std::vector<TypeDesc> args, std::optional<std::string> text);
  std::string name_;
  std::optional<std::vector<TypeDesc>> args_;
  std::string text_;
};

// The compound descriptor of `origin` with `args` (possibly empty); its text
// is `text` when given, else "origin[arg, ...]". An origin that is itself a
// generic alias contributes its name only.
TypeDesc GenericAlias(const TypeDesc& origin, std::vector<TypeDesc> args, std::optional<std::string> text = std::nullopt);

}  // namespace ruvo_base::meta

template <>
struct std::hash<ruvo_base::meta::TypeDesc> {
  std::size_t operator()(const ruvo_base::meta::TypeDesc& t) const noexcept { return t.hash(); }
};
