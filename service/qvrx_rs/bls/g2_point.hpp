#pragma once
// The group G2 of BLS12-381: points of y^2 = x^3 + 4(1 + i) over Fp2 in the
// subgroup of prime order r; the curve arithmetic behind signatures.

#include <cstdint>

#include "qvrx_rs/bls/curve_point.hpp"
#include "qvrx_rs/bls/fp2.hpp"
#include "qvrx_rs/bls/point_decoding.hpp"
#include "qvrx_rs/bls/scalar.hpp"

namespace qvrx_rs::bls {

struct G2Curve {
  using Field = Fp2;
  static constexpr bool SQUARE_COSTS_A_PRODUCT = false;  // two Fp products against three
  static constexpr Fp2 B{Fp::from_hex("4"), Fp::from_hex("4")};
  // 3b * a = 12 (1 + i) a, by additions.
  static Fp2 mul_by_b3(const Fp2& a) {
    Fp2 t = mul_by_one_plus_i(a);
    Fp2 t2 = t + t;
    Fp2 t4 = t2 + t2;
    return t4 + t4 + t4;
  }
};

using G2Point = ProjectivePoint<G2Curve>;

// The standard generator.
G2Point g2_generator();

// The endomorphism psi (untwist, Frobenius, twist); on G2 it acts as
// multiplication by u.
G2Point g2_psi(const G2Point& p);
// psi applied twice.
G2Point g2_psi2(const G2Point& p);

// k * p in constant time, for p in G2 (it uses psi, which acts as u only
// there): k is split into four digits below |u| and the four multiples are
// summed in one pass of 64 doublings. The time never depends on k, but may
// on p, which must be public (as a hashed message is).
G2Point g2_mul(const G2Point& p, const Scalar& k);

namespace detail {
// k / |u| for the curve parameter u, in place, answering the remainder; the
// time does not depend on k (the digits of g2_mul).
std::uint64_t divide_by_abs_u_ct(Limbs<4>& k);
}  // namespace detail

// k * p in constant time for any point on the curve (plain fixed window).
G2Point g2_mul_generic(const G2Point& p, const Scalar& k);

// Membership in the order-r subgroup, for a point on the curve: psi(p) == u p.
bool g2_in_subgroup(const G2Point& p);

// Multiplication by the effective cofactor h_eff of hashing to G2, with psi
// (maps any point of the curve into G2).
G2Point g2_clear_cofactor(const G2Point& p);

// The 96-byte compressed form: x.c1 then x.c0, flags in the top three bits.
void g2_compress(const G2Point& p, std::uint8_t* out96);

// Reads the 96-byte compressed form; with check_subgroup false, a point on
// the curve outside G2 is accepted.
PointDecoding g2_decompress(const std::uint8_t* in96, G2Point& out, bool check_subgroup);

}  // namespace qvrx_rs::bls
