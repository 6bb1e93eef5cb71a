#pragma once
// The group G1 of BLS12-381: points of y^2 = x^3 + 4 over Fp in the subgroup
// of prime order r; the curve arithmetic behind public keys.

#include <cstdint>

#include "qvrx_rs/bls/curve_point.hpp"
#include "qvrx_rs/bls/fp.hpp"
#include "qvrx_rs/bls/point_decoding.hpp"
#include "qvrx_rs/bls/scalar.hpp"

namespace qvrx_rs::bls {

struct G1Curve {
  using Field = Fp;
  // The product serves as the square too.
  static constexpr bool SQUARE_COSTS_A_PRODUCT = true;
  static constexpr Fp B = Fp::from_hex("4");
  // 3b * a = 12 a, by additions.
  static Fp mul_by_b3(const Fp& a) {
    Fp a2 = a + a;
    Fp a4 = a2 + a2;
    return a4 + a4 + a4;
  }
};

using G1Point = ProjectivePoint<G1Curve>;

// The standard generator.
G1Point g1_generator();

// k * p in constant time.
G1Point g1_mul(const G1Point& p, const Scalar& k);

// k * generator in constant time, from a table of multiples of the generator
// built on first use (about 90 KB, thread-safe): 64 additions, no doublings.
G1Point g1_mul_generator(const Scalar& k);

// Membership in the order-r subgroup, for a point on the curve: the
// endomorphism (x, y) -> (beta x, y) acts on G1 as multiplication by -u^2, and
// a point on the curve passes that test exactly when it lies in G1.
bool g1_in_subgroup(const G1Point& p);
// The same for the affine point (x, y), which must be on the curve.
bool g1_affine_in_subgroup(const Fp& x, const Fp& y);

// The 48-byte compressed form (x with the compression, infinity and sign
// flags in the top three bits).
void g1_compress(const G1Point& p, std::uint8_t* out48);

// Reads the 48-byte compressed form; with check_subgroup false, a point on
// the curve outside G1 is accepted.
PointDecoding g1_decompress(const std::uint8_t* in48, G1Point& out, bool check_subgroup);

}  // namespace qvrx_rs::bls
