#pragma once
// The fixed keys of test plots: a farmer key, a pool key and a master secret
// key per plot, each made from a fixed seed. The pool double, the plot tool
// and the end-to-end tests all derive them here, so a plot made by one can be
// farmed against the other. Test material only: never use these keys for
// anything of value.

#include <cstdint>
#include <string>

#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "qvrx_rs/bls/private_key.hpp"

namespace quorvex::test {

inline qvrx_rs::PrivateKey seeded_test_key(const std::string& label) {
  std::string seed = "quorvex test key: " + label;
  seed.resize(32, '.');
  return qvrx_rs::AugSchemeMPL::key_gen(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
}

inline qvrx_rs::PrivateKey test_farmer_secret_key() { return seeded_test_key("farmer"); }
inline qvrx_rs::PrivateKey test_pool_secret_key() { return seeded_test_key("pool"); }
inline qvrx_rs::G1Element test_farmer_public_key() { return test_farmer_secret_key().get_g1(); }
// The master secret key of the index-th test plot.
inline qvrx_rs::PrivateKey test_plot_master_key(int index) { return seeded_test_key("plot " + std::to_string(index)); }

// How many plot master keys the pool double tries when it checks signatures.
inline constexpr int kTestPlotKeyCount = 16;

}  // namespace quorvex::test
