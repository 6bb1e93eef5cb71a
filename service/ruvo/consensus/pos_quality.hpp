#pragma once
// The expected size of a plot, up to a constant factor. Exact integers;
// stateless; any thread.

#include <cstdint>

#include <gmpxx.h>

#include "qvrx_rs/sized_ints.hpp"

namespace ruvo::consensus {

// From _expected_plot_size to a plot file's real size.
inline constexpr double UI_ACTUAL_SPACE_CONSTANT_FACTOR = 0.78;

// (2k + 1) * 2^(k - 1) as an exact integer. A k below 1 (a plot size no
// plot has; it would make the size a fraction): ruvo::ValueError.
mpz_class expected_plot_size_exact(std::int64_t k);

// expected_plot_size_exact as a uint64: k = 32 gives 139586437120. From
// k = 59 on the value does not fit: ruvo::ValueError of uint64.
qvrx_rs::uint64 _expected_plot_size(std::int64_t k);

}  // namespace ruvo::consensus
