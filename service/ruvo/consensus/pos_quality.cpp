#include "ruvo/consensus/pos_quality.hpp"

#include <string>

#include "base/error_kinds.hpp"

namespace ruvo::consensus {

mpz_class expected_plot_size_exact(std::int64_t k) {
  // 2^(k-1) would need more than the process has long before this bound.
  if (k < 1 || k > 1024) throw ruvo::ValueError("plot size k=" + std::to_string(k) + " is out of range");
  mpz_class power;
  mpz_ui_pow_ui(power.get_mpz_t(), 2, static_cast<unsigned long>(k - 1));
  return mpz_class(static_cast<long>(2 * k + 1)) * power;
}

qvrx_rs::uint64 _expected_plot_size(std::int64_t k) { return qvrx_rs::uint64(expected_plot_size_exact(k)); }

}  // namespace ruvo::consensus
