#pragma once
// Formatting of the sized types in log lines and messages ({} in fmt and
// spdlog): sized integers as their decimal number, sized byte strings as
// their lower-case hex text form.

#include <string>

#include <fmt/format.h>

#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"

template <qvrx_rs::FixedName N>
struct fmt::formatter<qvrx_rs::SizedInt<N>> : fmt::formatter<std::string> {
  template <class Context>
  auto format(qvrx_rs::SizedInt<N> v, Context& ctx) const {
    return fmt::formatter<std::string>::format(qvrx_rs::to_string(v), ctx);
  }
};

template <>
struct fmt::formatter<qvrx_rs::int512> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const qvrx_rs::int512& v, Context& ctx) const {
    return fmt::formatter<std::string>::format(qvrx_rs::to_string(v), ctx);
  }
};

template <std::size_t Size, qvrx_rs::FixedName N>
struct fmt::formatter<qvrx_rs::SizedBytes<Size, N>> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const qvrx_rs::SizedBytes<Size, N>& v, Context& ctx) const {
    return fmt::formatter<std::string>::format(v.hex(), ctx);
  }
};
