#pragma once
// Which standard container a type is: the record mappings of the service
// (binary, JSON, RLVM) each pick their encoding by these.

#include <optional>
#include <tuple>
#include <type_traits>
#include <vector>

namespace quorvex {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_tuple : std::false_type {};
template <class... Ts>
struct is_tuple<std::tuple<Ts...>> : std::true_type {};

}  // namespace quorvex
