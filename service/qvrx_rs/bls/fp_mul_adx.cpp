// The Montgomery product of Fp, and the Fp2 product, with the BMI2/ADX
// instructions. This file is built without sanitizers and with the
// frame pointer free: the assembly needs ten registers of its own and three
// for the addresses.

#include <cstdlib>
#include <string_view>

#include "qvrx_rs/bls/fp.hpp"
#include "qvrx_rs/bls/fp2.hpp"

#if defined(QVRX_BLS_X86_64) && defined(QVRX_BLS_NO_ADX_ASSEMBLY)

// Compilers that cannot give the assembly its registers (clang in
// position-independent code) build the portable product only.
namespace qvrx_rs::bls::fp_detail {

// Supplies the x86-64 multiplication routines behind Fp and Fp2, in two forms chosen when the
// program is built. With the assembly left out, each entry point forwards to portable arithmetic
// and the processor flag is fixed at false. With it, the flag is set once at start-up from the
// environment and CPUID, and callers test it before they enter the assembly. There, a single Fp
// product interleaves multiplication and Montgomery reduction, while Fp2 products and sums of two
// products form 768-bit values first, combine them, correct the sign and then reduce each result
// once. Values passed between the routines stay in Montgomery form.
const bool cpu_has_adx = false;
// The inline operators in the headers refer to these names whenever the x86-64 macro is set, so
// definitions must exist here for linking even though the flag keeps callers on the portable path.
Limbs<6> mont_mul_adx(const Limbs<6>& a, const Limbs<6>& b) { return mont_mul_portable(a, b); }
// Takes the same portable product as mont_mul_adx, so in this build the lazy and the ordinary
// entry point give identical results.
Limbs<6> mont_mul_lazy_adx(const Limbs<6>& a, const Limbs<6>& b) { return mont_mul_portable(a, b); }
// This does not recurse only because cpu_has_adx is false here: the Fp2 operator* tests the flag
// and falls through to its own Karatsuba code. With the flag true, the operator would call this
// function again without end.
Fp2 fp2_mul_adx(const Fp2& a, const Fp2& b) { return a * b; }
// Relies on the false flag in the same way, since both products go through operator*. Each product
// is reduced on its own here, unlike the assembly form, which sums first.
Fp2 fp2_mul_add_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) { return a * b + c * d; }
Fp2 fp2_mul_sub_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) { return a * b - c * d; }
Limbs<6> mont_mul_add_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d) {
  // Two complete Montgomery products are formed and then added in the field, so this costs two
  // reductions where the assembly form needs one.
  return add_fast(mont_mul_portable(a, b), mont_mul_portable(c, d));
}
Limbs<6> mont_mul_sub_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d) {
  // The order of the operands matters: the second product is taken from the first.
  return sub_fast(mont_mul_portable(a, b), mont_mul_portable(c, d));
}

}  // namespace qvrx_rs::bls::fp_detail

#elif defined(QVRX_BLS_X86_64)

#include <cpuid.h>

namespace qvrx_rs::bls::fp_detail {

namespace {

// QVRX_BLS_DISABLE_ADX=1 forces the portable product, so that the tests can
// run the whole library on it too.
bool detect_adx() {
  // Read during static initialisation, so the variable has to be in the environment before the
  // process starts; setting it later changes nothing.
  const char* disable = std::getenv("QVRX_BLS_DISABLE_ADX");
  // The null test must come first, because building a string_view from a null pointer is
  // undefined. Only the exact text "1" turns the assembly off: "0", "true" or "11" leave the
  // decision to CPUID.
  if (disable != nullptr && std::string_view(disable) == "1") return false;
  // CPUID directly: not every compiler's __builtin_cpu_supports knows "adx".
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // The helper returns 0 when the processor has no leaf 7, and its output registers then carry no
  // feature bits to test, so the answer is the portable product.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  // Both bits are required because the assembly mixes the two extensions: mulx belongs to BMI2,
  // adcx and adox to ADX. A processor with BMI2 alone would fault on the first adcx.
  return (ebx & bit_ADX) != 0 && (ebx & bit_BMI2) != 0;
}

}  // namespace

// Until this initialiser has run, the flag holds false from zero initialisation. A static
// initialiser elsewhere that multiplies earlier therefore takes the portable path, which yields
// the same field element. After that the value is constant, so threads can read it without
// locking.
const bool cpu_has_adx = detect_adx();

// Operand scanning with mulx and two carry chains (adcx, adox): each of the
// six rounds adds a * b[i] to the seven-limb accumulator, then m * p with
// m = t0 * -p^-1, which clears the lowest limb; the accumulator registers
// rotate by one limb per round instead of being shifted. The result (< 2p)
// is reduced at the end by subtracting p and keeping the difference unless
// it borrowed (the address registers serve as scratch by then).
#define QVRX_BLS_MONT_ROUNDS \
      "xorl %%r8d, %%r8d\n\t" \
      "xorl %%r9d, %%r9d\n\t" \
      "xorl %%r10d, %%r10d\n\t" \
      "xorl %%r11d, %%r11d\n\t" \
      "xorl %%r12d, %%r12d\n\t" \
      "xorl %%r13d, %%r13d\n\t" \
      "xorl %%r14d, %%r14d\n\t" \
      "movq 0(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "adcq $0, %%r14\n\t" \
      "movq %%r8, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "adcq $0, %%r14\n\t" \
      "movq 8(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "adcq $0, %%r8\n\t" \
      "movq %%r9, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "adcq $0, %%r8\n\t" \
      "movq 16(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "adcq $0, %%r9\n\t" \
      "movq %%r10, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "adcq $0, %%r9\n\t" \
      "movq 24(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "adcq $0, %%r10\n\t" \
      "movq %%r11, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "adcq $0, %%r10\n\t" \
      "movq 32(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "adcq $0, %%r11\n\t" \
      "movq %%r12, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r12\n\t" \
      "adoxq %%r15, %%r13\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "adcq $0, %%r11\n\t" \
      "movq 40(%[b]), %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq 0(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq 8(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq 16(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq 24(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq 32(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq 40(%[a]), %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "adcq $0, %%r12\n\t" \
      "movq %%r13, %%rdx\n\t" \
      "imulq %[inv], %%rdx\n\t" \
      "xorl %%eax, %%eax\n\t" \
      "mulxq %[p0], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r13\n\t" \
      "adoxq %%r15, %%r14\n\t" \
      "mulxq %[p1], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r14\n\t" \
      "adoxq %%r15, %%r8\n\t" \
      "mulxq %[p2], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r8\n\t" \
      "adoxq %%r15, %%r9\n\t" \
      "mulxq %[p3], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r9\n\t" \
      "adoxq %%r15, %%r10\n\t" \
      "mulxq %[p4], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r10\n\t" \
      "adoxq %%r15, %%r11\n\t" \
      "mulxq %[p5], %%rax, %%r15\n\t" \
      "adcxq %%rax, %%r11\n\t" \
      "adoxq %%r15, %%r12\n\t" \
      "adcq $0, %%r12\n\t"
// After six rotations the result lies, lowest limb first, in r14, r8, r9, r10, r11, r12, while r13
// is the limb cleared last and is free. The copies between the subtractions use mov, which leaves
// the flags alone, so the borrow runs through all six limbs. The final borrow drives conditional
// moves rather than a branch, which keeps the timing independent of the value. An input equal to p
// gives 0; p - 1 borrows and is kept.
#define QVRX_BLS_MONT_SUBTRACT_P \
      "movq %%r14, %%rax\n\t" \
      "subq %[p0], %%rax\n\t" \
      "movq %%r8, %%rdx\n\t" \
      "sbbq %[p1], %%rdx\n\t" \
      "movq %%r9, %%r13\n\t" \
      "sbbq %[p2], %%r13\n\t" \
      "movq %%r10, %%r15\n\t" \
      "sbbq %[p3], %%r15\n\t" \
      "movq %%r11, %[a]\n\t" \
      "sbbq %[p4], %[a]\n\t" \
      "movq %%r12, %[b]\n\t" \
      "sbbq %[p5], %[b]\n\t" \
      "cmovncq %%rax, %%r14\n\t" \
      "cmovncq %%rdx, %%r8\n\t" \
      "cmovncq %%r13, %%r9\n\t" \
      "cmovncq %%r15, %%r10\n\t" \
      "cmovncq %[a], %%r11\n\t" \
      "cmovncq %[b], %%r12\n\t"
// Expects the limbs in the same register order, r14 then r8 to r12, that both the rounds and the
// subtraction leave behind, so it can follow either one. The unaligned move is used because
// nothing here guarantees 16-byte alignment of the result.
#define QVRX_BLS_MONT_STORE \
      "movq %%r14, %%xmm0\n\t" \
      "pinsrq $1, %%r8, %%xmm0\n\t" \
      "movdqu %%xmm0, 0(%[out])\n\t" \
      "movq %%r9, %%xmm1\n\t" \
      "pinsrq $1, %%r10, %%xmm1\n\t" \
      "movdqu %%xmm1, 16(%[out])\n\t" \
      "movq %%r11, %%xmm2\n\t" \
      "pinsrq $1, %%r12, %%xmm2\n\t" \
      "movdqu %%xmm2, 32(%[out])\n\t"
// The address registers are read-write operands because the subtraction overwrites them; declared
// as plain inputs, the compiler could go on using them as pointers afterwards. The unnamed memory
// operands for a and b, with result as a memory output, tell the compiler which objects are
// touched through the pointers, so no general memory clobber is needed. The limbs of p and the
// inverse are read from memory, which leaves the few remaining registers for addresses.
#define QVRX_BLS_MONT_OPERANDS \
      : "=m"(result), [a] "+r"(pa), [b] "+r"(pb) \
      : [out] "r"(out), "m"(a), "m"(b), [p0] "m"(P[0]), [p1] "m"(P[1]), [p2] "m"(P[2]), [p3] "m"(P[3]), \
        [p4] "m"(P[4]), [p5] "m"(P[5]), [inv] "m"(INV) \
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2", "cc"

// Gives a * b / 2^384 mod p in [0, p), so two Montgomery values yield a Montgomery value:
// (xR)(yR)/R = xyR. The single subtraction suffices whenever a * b is below p * 2^384. Factors
// below 2p still qualify, as their product is below 4p^2 and 4p is below 2^384.
Limbs<6> mont_mul_adx(const Limbs<6>& a, const Limbs<6>& b) {
  // Written in place in the returned object; stored with 16-byte moves (SSE4.1
  // pinsrq, present wherever ADX is) because a reload of 8-byte stores by
  // 16-byte loads stalls.
  Limbs<6> result;
  // Separate pointer variables are needed because the assembly destroys their contents; the
  // references themselves stay usable.
  const std::uint64_t* pa = a.data();
  const std::uint64_t* pb = b.data();
  std::uint64_t* out = result.data();
  // Each half round starts with an xor that clears both the carry and the overflow flag, and mulx
  // changes neither, so two additions can run side by side. The choice of m can be followed with
  // one-digit limbs: for p = 7 in base 10, -p^-1 is 7, so t0 = 4 gives m = 28 mod 10 = 8, and 4 +
  // 8 * 7 = 60 ends in 0. The zeroed register then becomes the top limb of the next round.
  __asm__(
      QVRX_BLS_MONT_ROUNDS QVRX_BLS_MONT_SUBTRACT_P QVRX_BLS_MONT_STORE QVRX_BLS_MONT_OPERANDS);
  return result;
}

// The same without the final subtraction, for factors below 2p: the result
// (ab + mp) / 2^384 is below 2p as 4p < 2^384, and the next product of a
// chain accepts it as a factor; the chain's end is reduced once.
Limbs<6> mont_mul_lazy_adx(const Limbs<6>& a, const Limbs<6>& b) {
  // What is returned may be p or more, so one residue can have two representations here: zero may
  // come out as 0 or as p. Reduce it before comparing it, testing it for zero or passing it to
  // code that expects a value below p.
  Limbs<6> result;
  const std::uint64_t* pa = a.data();
  const std::uint64_t* pb = b.data();
  std::uint64_t* out = result.data();
  // The pointers are not used as scratch in this variant, yet the shared operand list still
  // declares them read-write, which is merely stricter than necessary.
  __asm__(
      QVRX_BLS_MONT_ROUNDS QVRX_BLS_MONT_STORE QVRX_BLS_MONT_OPERANDS);
  return result;
}
#undef QVRX_BLS_MONT_ROUNDS
#undef QVRX_BLS_MONT_SUBTRACT_P
#undef QVRX_BLS_MONT_STORE
#undef QVRX_BLS_MONT_OPERANDS

// The 768-bit product a * b into w, for products whose reduction waits
// (the extension field sums two of them first): operand scanning with mulx
// and two carry chains, a seven-limb window of registers that moves up a
// limb a row, each row's lowest limb stored as it is final.
void mul_wide_adx(const Limbs<6>& a, const Limbs<6>& b, std::uint64_t* w) {
  // The output is stored row by row while a and b are still being read, so w must have room for
  // twelve limbs and must not overlap either factor.
  const std::uint64_t* pa = a.data();
  const std::uint64_t* pb = b.data();
  // The first row needs only one carry chain, since there is no earlier row to add. In each later
  // row, clearing the register for the new top limb also resets both flags, and the moves and mulx
  // that follow preserve them, so that xor cannot be moved or swapped for a mov. The window cannot
  // overflow even for full 384-bit factors: six old limbs plus a * b[i] is at most (2^384 - 1) *
  // 2^64, which fits seven limbs. With no output operand, the write to w is made known by the
  // memory clobber.
  __asm__ volatile(
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%r8, %%r9\n\t"
      "mulxq 8(%[a]), %%rax, %%r10\n\t"
      "addq %%rax, %%r9\n\t"
      "mulxq 16(%[a]), %%rax, %%r11\n\t"
      "adcq %%rax, %%r10\n\t"
      "mulxq 24(%[a]), %%rax, %%r12\n\t"
      "adcq %%rax, %%r11\n\t"
      "mulxq 32(%[a]), %%rax, %%r13\n\t"
      "adcq %%rax, %%r12\n\t"
      "mulxq 40(%[a]), %%rax, %%r14\n\t"
      "adcq %%rax, %%r13\n\t"
      "adcq $0, %%r14\n\t"
      "movq %%r8, 0(%[w])\n\t"
      "xorl %%r8d, %%r8d\n\t"
      "movq 8(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq 8(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq 16(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq 24(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq 32(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq 40(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "adcq $0, %%r8\n\t"
      "movq %%r9, 8(%[w])\n\t"
      "xorl %%r9d, %%r9d\n\t"
      "movq 16(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq 8(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq 16(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq 24(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq 32(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq 40(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "adcq $0, %%r9\n\t"
      "movq %%r10, 16(%[w])\n\t"
      "xorl %%r10d, %%r10d\n\t"
      "movq 24(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq 8(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq 16(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq 24(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq 32(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq 40(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "adcq $0, %%r10\n\t"
      "movq %%r11, 24(%[w])\n\t"
      "xorl %%r11d, %%r11d\n\t"
      "movq 32(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq 8(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq 16(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq 24(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq 32(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq 40(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "adcq $0, %%r11\n\t"
      "movq %%r12, 32(%[w])\n\t"
      "xorl %%r12d, %%r12d\n\t"
      "movq 40(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq 8(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq 16(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq 24(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq 32(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq 40(%[a]), %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "adcq $0, %%r12\n\t"
      "movq %%r13, 40(%[w])\n\t"
      "movq %%r14, 48(%[w])\n\t"
      "movq %%r8, 56(%[w])\n\t"
      "movq %%r9, 64(%[w])\n\t"
      "movq %%r10, 72(%[w])\n\t"
      "movq %%r11, 80(%[w])\n\t"
      "movq %%r12, 88(%[w])\n\t"
      :
      : [a] "r"(pa), [b] "r"(pb), [w] "r"(w)
      : "rax", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}

// Montgomery reduction of a 768-bit w below p * 2^384: w / 2^384 mod p. Six
// rounds (m = t0 * -p^-1 clears the lowest limb of a six-limb window that
// moves up a limb a round), then the high half is added and the sum (< 2p)
// reduced once.
Limbs<6> redc_adx(const std::uint64_t* w) {
  Limbs<6> result;
  std::uint64_t* out = result.data();
  // A private copy of the address, because the assembly reuses this register as scratch for the
  // final subtraction once the last limb of w has been read.
  const std::uint64_t* pw = w;
  // Only the low six limbs pass through the rounds, which turn them into at most p; the high half,
  // below p, joins afterwards, so the sum stays below 2p and fits six limbs. For w = 5 * 2^384 the
  // low half is zero, every m is 0 and the result is the high half, 5. There is one pointer to
  // recycle here instead of two, hence the extra scratch register rcx. The memory clobber makes
  // the compiler finish its pending stores to w, which is reached only through the pointer.
  __asm__(
      "movq 0(%[w]), %%r8\n\t"
      "movq 8(%[w]), %%r9\n\t"
      "movq 16(%[w]), %%r10\n\t"
      "movq 24(%[w]), %%r11\n\t"
      "movq 32(%[w]), %%r12\n\t"
      "movq 40(%[w]), %%r13\n\t"
      "xorl %%r14d, %%r14d\n\t"
      "movq %%r8, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "adcq $0, %%r14\n\t"
      "movq %%r9, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "adcq $0, %%r8\n\t"
      "movq %%r10, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "adcq $0, %%r9\n\t"
      "movq %%r11, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "adcq $0, %%r10\n\t"
      "movq %%r12, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r12\n\t"
      "adoxq %%r15, %%r13\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "adcq $0, %%r11\n\t"
      "movq %%r13, %%rdx\n\t"
      "imulq %[inv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq %[p0], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r13\n\t"
      "adoxq %%r15, %%r14\n\t"
      "mulxq %[p1], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r14\n\t"
      "adoxq %%r15, %%r8\n\t"
      "mulxq %[p2], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r8\n\t"
      "adoxq %%r15, %%r9\n\t"
      "mulxq %[p3], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r9\n\t"
      "adoxq %%r15, %%r10\n\t"
      "mulxq %[p4], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r10\n\t"
      "adoxq %%r15, %%r11\n\t"
      "mulxq %[p5], %%rax, %%r15\n\t"
      "adcxq %%rax, %%r11\n\t"
      "adoxq %%r15, %%r12\n\t"
      "adcq $0, %%r12\n\t"
      "addq 48(%[w]), %%r14\n\t"
      "adcq 56(%[w]), %%r8\n\t"
      "adcq 64(%[w]), %%r9\n\t"
      "adcq 72(%[w]), %%r10\n\t"
      "adcq 80(%[w]), %%r11\n\t"
      "adcq 88(%[w]), %%r12\n\t"
      "movq %%r14, %%rax\n\t"
      "subq %[p0], %%rax\n\t"
      "movq %%r8, %%rdx\n\t"
      "sbbq %[p1], %%rdx\n\t"
      "movq %%r9, %%r13\n\t"
      "sbbq %[p2], %%r13\n\t"
      "movq %%r10, %%r15\n\t"
      "sbbq %[p3], %%r15\n\t"
      "movq %%r11, %[w]\n\t"
      "sbbq %[p4], %[w]\n\t"
      "movq %%r12, %%rcx\n\t"
      "sbbq %[p5], %%rcx\n\t"
      "cmovncq %%rax, %%r14\n\t"
      "cmovncq %%rdx, %%r8\n\t"
      "cmovncq %%r13, %%r9\n\t"
      "cmovncq %%r15, %%r10\n\t"
      "cmovncq %[w], %%r11\n\t"
      "cmovncq %%rcx, %%r12\n\t"
      "movq %%r14, %%xmm0\n\t"
      "pinsrq $1, %%r8, %%xmm0\n\t"
      "movdqu %%xmm0, 0(%[out])\n\t"
      "movq %%r9, %%xmm1\n\t"
      "pinsrq $1, %%r10, %%xmm1\n\t"
      "movdqu %%xmm1, 16(%[out])\n\t"
      "movq %%r11, %%xmm2\n\t"
      "pinsrq $1, %%r12, %%xmm2\n\t"
      "movdqu %%xmm2, 32(%[out])\n\t"
      : "=m"(result), [w] "+r"(pw)
      : [out] "r"(out), [p0] "m"(P[0]), [p1] "m"(P[1]), [p2] "m"(P[2]), [p3] "m"(P[3]), [p4] "m"(P[4]),
        [p5] "m"(P[5]), [inv] "m"(INV)
      : "rax", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "xmm0", "xmm1", "xmm2", "cc",
        "memory");
  return result;
}

namespace {

// a -= b over twelve limbs; answers the borrow.
inline __attribute__((always_inline)) unsigned char sub_wide(std::uint64_t* a, const std::uint64_t* b) {
  // When b is larger, the result wraps to two's complement: 0 - 1 leaves twelve limbs of all ones
  // and a borrow of 1. The callers here ignore the borrow and later read the sign from the top
  // bit.
  unsigned char borrow = 0;
  // Full unrolling removes the loop counter's compare between the steps, which would otherwise
  // overwrite the carry flag that links them.
  _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) {
    // The intrinsic takes a pointer to unsigned long long, which can be a different type from
    // uint64_t even at the same width, so the limb passes through a local variable.
    unsigned long long d;
    borrow = _subborrow_u64(borrow, a[i], b[i], &d);
    a[i] = d;
  }
  return borrow;
}

// a += b over twelve limbs (the sums here stay below 2^768).
inline __attribute__((always_inline)) void add_wide(std::uint64_t* a, const std::uint64_t* b) {
  // The carry out of the top limb is dropped on purpose. With a negative term in two's complement
  // it is part of the normal wrap: all ones (-1) plus 1 gives zero and a carry.
  unsigned char carry = 0;
  _Pragma("GCC unroll 12") for (int i = 0; i < 12; ++i) {
    unsigned long long s;
    carry = _addcarry_u64(carry, a[i], b[i], &s);
    a[i] = s;
  }
}

// A difference of products, as twelve limbs in two's complement, is above
// -p * 2^384 and below p * 2^384 (every one here is below 2p^2 in size, and
// 2p < 2^384); adding p * 2^384 when it is negative brings it into the range
// the reduction takes. Its sign is its top bit, since 2p^2 < 2^767.
inline __attribute__((always_inline)) void add_p_high_when_negative(std::uint64_t* w) {
  // All ones for a negative value, zero otherwise. The addition below runs in both cases with p or
  // 0, so the timing does not reveal the sign.
  const std::uint64_t mask = 0 - (w[11] >> 63);
  unsigned char carry = 0;
  // p * 2^384 has six zero limbs at the bottom, so only the upper half changes. Since a multiple
  // of p is added, the residue stays the same: -1, twelve limbs of ones, becomes p * 2^384 - 1.
  // The carry that leaves the top limb is the wrap from negative to positive and is discarded.
  _Pragma("GCC unroll 6") for (int i = 0; i < 6; ++i) {
    unsigned long long s;
    carry = _addcarry_u64(carry, w[6 + i], P[i] & mask, &s);
    w[6 + i] = s;
  }
}

// The Karatsuba product of a and b before reduction: re = a0 b0 - a1 b1 in
// two's complement (above -p^2), im = a0 b1 + a1 b0 (below 2p^2).
inline __attribute__((always_inline)) void fp2_mul_wide(const Fp2& a, const Fp2& b, std::uint64_t* re,
                                                        std::uint64_t* im) {
  // Holds a1 b1, which is needed twice: once for the imaginary part and once for the real part.
  std::uint64_t v1[12];
  // For now re holds only a0 b0; it becomes the real part in the last step.
  mul_wide_adx(a.c0.m, b.c0.m, re);
  mul_wide_adx(a.c1.m, b.c1.m, v1);
  // The sums are left unreduced, below 2p each, so this product is below 4p^2 and fits easily in
  // 768 bits.
  mul_wide_adx(sum_unreduced(a.c0, a.c1), sum_unreduced(b.c0, b.c1), im);
  // Must run before re is changed, because it needs the plain a0 b0. With small integers, (1 +
  // 2i)(3 + 4i) starts from re = 3, v1 = 8 and im = 3 * 7 = 21; im becomes 21 - 3 - 8 = 10 and re
  // then 3 - 8 = -5. The imaginary part is a sum of two nonnegative products, so it never ends up
  // negative.
  sub_wide(im, re);
  sub_wide(im, v1);
  sub_wide(re, v1);
}

}  // namespace

// Karatsuba with the reductions delayed: three 768-bit products and two
// reductions instead of three of each. a0 b1 + a1 b0 = (a0 + a1)(b0 + b1) -
// a0 b0 - a1 b1 is below 2p^2; a0 b0 - a1 b1 gets p * 2^384 added when it is
// negative; both are then below p * 2^384, as the reduction needs.
Fp2 fp2_mul_adx(const Fp2& a, const Fp2& b) {
  std::uint64_t re[12], im[12];
  fp2_mul_wide(a, b, re, im);
  // Only the real part can be negative. Without this step the reduction would read the two's
  // complement pattern as a huge positive number, outside its input range.
  add_p_high_when_negative(re);
  // Each reduction divides out one factor 2^384. Two Montgomery factors brought in two of them, so
  // the components are in Montgomery form again and need no further conversion.
  return Fp2{Fp::from_montgomery(redc_adx(re)), Fp::from_montgomery(redc_adx(im))};
}

// Sums and differences of two products reduce once: a b + c d and a b - c d
// stay within 2p^2 in size in each component.
Fp2 fp2_mul_add_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
  std::uint64_t re[12], im[12], re2[12], im2[12];
  fp2_mul_wide(a, b, re, im);
  fp2_mul_wide(c, d, re2, im2);
  // The real parts are added while still signed, each between -p^2 and p^2, so their sum lies
  // between -2p^2 and 2p^2. Correcting each one before adding could give nearly 2p * 2^384, too
  // much for the reduction.
  add_wide(re, re2);
  // Both imaginary parts are nonnegative and below 2p^2, so the sum is below 4p^2. That is still
  // under p * 2^384 because 4p < 2^384, so no correction is needed.
  add_wide(im, im2);
  add_p_high_when_negative(re);
  return Fp2{Fp::from_montgomery(redc_adx(re)), Fp::from_montgomery(redc_adx(im))};
}

Fp2 fp2_mul_sub_adx(const Fp2& a, const Fp2& b, const Fp2& c, const Fp2& d) {
  // Four buffers, because both products have to be complete in wide form before they are combined;
  // nothing is reduced until the differences are known.
  std::uint64_t re[12], im[12], re2[12], im2[12];
  fp2_mul_wide(a, b, re, im);
  fp2_mul_wide(c, d, re2, im2);
  sub_wide(re, re2);
  // Unlike in the sum, the imaginary part can become negative here: it is the difference of two
  // values in [0, 2p^2).
  sub_wide(im, im2);
  add_p_high_when_negative(re);
  // Both components need the sign correction in this function, the imaginary one as well, and it
  // has to come after the subtraction and before the reduction.
  add_p_high_when_negative(im);
  return Fp2{Fp::from_montgomery(redc_adx(re)), Fp::from_montgomery(redc_adx(im))};
}

Limbs<6> mont_mul_add_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d) {
  // The base-field counterpart of the Fp2 sum: two wide products and one reduction. It requires a
  // b + c d below p * 2^384; factors below p give less than 2p^2, well inside that.
  std::uint64_t w[12], w2[12];
  mul_wide_adx(a, b, w);
  mul_wide_adx(c, d, w2);
  add_wide(w, w2);
  // The sum of two nonnegative products has no sign to correct, so it goes straight to the
  // reduction, which returns a value below p.
  return redc_adx(w);
}

Limbs<6> mont_mul_sub_adx(const Limbs<6>& a, const Limbs<6>& b, const Limbs<6>& c, const Limbs<6>& d) {
  // w receives the minuend and then the difference in place; w2 is only read after it is filled.
  std::uint64_t w[12], w2[12];
  mul_wide_adx(a, b, w);
  mul_wide_adx(c, d, w2);
  sub_wide(w, w2);
  // For factors below p the difference lies strictly between -p^2 and p^2, so adding p * 2^384
  // once is enough. Equal products leave zero, which is not negative, gets nothing added and
  // reduces to 0.
  add_p_high_when_negative(w);
  return redc_adx(w);
}

}  // namespace qvrx_rs::bls::fp_detail

#endif
