// Declarations the data mapping refuses when it is compiled; the build's
// tests compile this file once per case (-DREFUSED_CASE=name) and expect the
// compiler's refusal with the case's message.

#include <variant>
#include <vector>

#include "zeda/rlvm_serde.hpp"

namespace refused {

struct SelfContaining {
  std::vector<SelfContaining> children;
};
BOOST_DESCRIBE_STRUCT(SelfContaining, (), (children))

struct KeyBeforeLocation {
  std::int64_t keyed = 0;
  std::int64_t located = 0;
};
BOOST_DESCRIBE_STRUCT(KeyBeforeLocation, (), (keyed, located))
ZEDA_KEYS(KeyBeforeLocation, {"keyed", "k"})

struct NoFields {};
BOOST_DESCRIBE_STRUCT(NoFields, (), ())

struct Unhandled {};

}  // namespace refused

void use() {
#if REFUSED_CASE == 1
  (void)zeda::from_program<refused::SelfContaining>(zeda::Program());
#elif REFUSED_CASE == 2
  (void)zeda::from_program<refused::KeyBeforeLocation>(zeda::Program());
#elif REFUSED_CASE == 3
  (void)zeda::to_program(std::variant<std::int64_t, std::string>{});
#elif REFUSED_CASE == 4
  (void)zeda::to_program(refused::NoFields{});
#elif REFUSED_CASE == 5
  (void)zeda::from_program<refused::Unhandled>(zeda::Program());
#endif
}
