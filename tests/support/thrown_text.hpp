#pragma once
// For tests: the message of the error a call throws, so that a table of cases
// can compare texts. An exception of another kind passes through and fails
// the test.

#include <string>
#include <string_view>

#include "base/error_kinds.hpp"

namespace quorvex::test {

// The what() of the E that `f` throws; `none` when it throws nothing.
template <class E, class F>
std::string thrown_text(F&& f, std::string_view none = "<no error>") {
  try {
    f();
  } catch (const E& error) {
    return error.what();
  }
  return std::string(none);
}

template <class F>
std::string value_error_text(F&& f) {
  return thrown_text<ruvo::ValueError>(f, "<no value error>");
}

}  // namespace quorvex::test
