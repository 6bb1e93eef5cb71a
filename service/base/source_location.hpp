#pragma once
// Where a call was made, for log lines and timing records:
// std::source_location where the standard library provides it, else a
// stand-in with the same members built on the compiler's builtins (clang 14
// with libstdc++ 12 lacks the builtin that std::source_location needs, and
// the fuzz build uses clang).

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>

namespace quorvex {
using source_location = std::source_location;
}  // namespace quorvex

#else
#include <cstdint>

namespace quorvex {

class source_location {
 public:
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           std::uint_least32_t line = __builtin_LINE()) noexcept {
    source_location where;
    where.file_ = file;
    where.function_ = function;
    where.line_ = line;
    return where;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace quorvex

#endif
