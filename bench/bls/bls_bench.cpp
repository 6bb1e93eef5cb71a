// BLS12-381 operations, one benchmark each, on one core, and the SHA-256
// forms under key generation and derivation.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "crypto/sha256.hpp"
#include "qvrx_rs/bls/bls.hpp"
#include "qvrx_rs/bls/g2_point.hpp"
#include "qvrx_rs/bls/hash_to_curve.hpp"
#include "qvrx_rs/bls/key_derivation.hpp"

namespace {

using qvrx_rs::AugSchemeMPL;
using qvrx_rs::G1Element;
using qvrx_rs::G2Element;
using qvrx_rs::PrivateKey;

// Times single BLS12-381 operations and the hashing beneath them, each benchmark making its own
// keys and inputs outside the timed loop from vectors filled with one byte value, so that every
// run does the same work. Inside the loop a result goes to DoNotOptimize, which keeps the compiler
// from dropping the call. Loops either change an input byte or index, feed the result back as the
// next operand, or repeat one fixed input. Figures are meant to be read together: signing beside
// hashing to G2 and the G2 product, hardened derivation beside the Lamport key, and that beside
// the SHA-256 and HKDF forms.
std::vector<std::uint8_t> bytes_of(std::uint8_t fill, std::size_t n) { return std::vector<std::uint8_t>(n, fill); }

void BM_Sign(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(1, 32));
  // The sum of two public keys, so the key handed to sign is not the signer's own, unlike in
  // BM_SignOwnKey.
  G1Element plot_pk = sk.get_g1() + AugSchemeMPL::key_gen(bytes_of(2, 32)).get_g1();
  std::vector<std::uint8_t> message = bytes_of(3, 32);
  for (auto _ : state) {
    // The figure includes to_bytes, so it covers the serialised signature and not the group
    // operations alone.
    benchmark::DoNotOptimize(AugSchemeMPL::sign(sk, message, plot_pk).to_bytes());
    // A new message for the next round at the same length. The byte wraps from 255 to 0, so
    // messages repeat after 256 rounds.
    message[0]++;
  }
}
BENCHMARK(BM_Sign)->Unit(benchmark::kMicrosecond);

void BM_SignOwnKey(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(1, 32));
  std::vector<std::uint8_t> message = bytes_of(3, 32);
  for (auto _ : state) {
    // Same key and messages as BM_Sign but no public key passed in; the gap between the two
    // figures is what passing one saves or costs.
    benchmark::DoNotOptimize(AugSchemeMPL::sign(sk, message).to_bytes());
    message[0]++;
  }
}
BENCHMARK(BM_SignOwnKey)->Unit(benchmark::kMicrosecond);

// The two halves of a signature: hashing the message to G2, and the product
// of that point with the secret key.
void BM_HashToG2(benchmark::State& state) {
  // 80 bytes is what the augmented scheme hashes for a 32-byte message: the 48-byte compressed
  // public key, then the message.
  std::vector<std::uint8_t> message = bytes_of(3, 80);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qvrx_rs::bls::hash_to_g2(message, AugSchemeMPL::CIPHERSUITE_ID));
    message[0]++;
  }
}
BENCHMARK(BM_HashToG2)->Unit(benchmark::kMicrosecond);

void BM_G2Mul(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(1, 32));
  qvrx_rs::bls::G2Point point = qvrx_rs::bls::hash_to_g2(bytes_of(3, 80), AugSchemeMPL::CIPHERSUITE_ID);
  for (auto _ : state) {
    // The product becomes the next input, so each multiplication must wait for the one before and
    // none can overlap.
    point = qvrx_rs::bls::g2_mul(point, sk.scalar());
    benchmark::DoNotOptimize(point);
  }
}
BENCHMARK(BM_G2Mul)->Unit(benchmark::kMicrosecond);

// One product in the base field, chained so that each waits for the last.
void BM_FpMul(benchmark::State& state) {
  // After n rounds a is 7 * 11^n in the field. The modulus is prime, so the value never reaches
  // zero.
  qvrx_rs::bls::Fp a = qvrx_rs::bls::Fp::from_u64(7), b = qvrx_rs::bls::Fp::from_u64(11);
  for (auto _ : state) {
    a = a * b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpMul)->Unit(benchmark::kNanosecond);

void BM_FpSquare(benchmark::State& state) {
  qvrx_rs::bls::Fp a = qvrx_rs::bls::Fp::from_u64(7);
  for (auto _ : state) {
    // The unqualified name is found through the argument's namespace. Set against BM_FpMul, this
    // shows what a squaring costs beside a general product.
    a = square(a);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_FpSquare)->Unit(benchmark::kNanosecond);

void BM_KeyGen(benchmark::State& state) {
  // Twice the 32 bytes that the other benchmarks seed their keys with.
  std::vector<std::uint8_t> seed = bytes_of(4, 64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(AugSchemeMPL::key_gen(seed));
    seed[0]++;
  }
}
BENCHMARK(BM_KeyGen)->Unit(benchmark::kMicrosecond);

void BM_GetG1(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(5, 32));
  for (auto _ : state) benchmark::DoNotOptimize(sk.get_g1().to_bytes());
}
BENCHMARK(BM_GetG1)->Unit(benchmark::kMicrosecond);

void BM_DeriveChildSkHardened(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(6, 32));
  std::uint32_t index = 0;
  // The index moves on each round, so each derives another child of the same parent.
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::derive_child_sk(sk, index++));
}
BENCHMARK(BM_DeriveChildSkHardened)->Unit(benchmark::kMicrosecond);

// The same Lamport key on the one-message forms (each half's HKDF chain,
// then the chunks one at a time), as the derivation ran before the
// many-message forms: the figure to set BM_DeriveChildSkHardened against
// in one process.
void BM_LamportKeyOneMessage(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(6, 32));
  std::uint32_t index = 0;
  // One half of the Lamport key: 255 chunks of 32 bytes, 8160 in all, which is also the most
  // HKDF-SHA256 can expand to. Both halves use this buffer in turn, so the first must be hashed
  // before the second overwrites it.
  std::vector<std::uint8_t> lamport(255 * 32);
  for (auto _ : state) {
    // The index in big-endian order: 258 gives {0, 0, 1, 2}. Only the low 16 bits are written,
    // which is the whole index below 65536.
    std::uint8_t salt[4] = {0, 0, static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)};
    ++index;
    // Taken anew each round, because the second half flips these bytes in place.
    auto ikm = sk.to_bytes();
    crypto::Sha256 compressed;
    for (int half = 0; half < 2; ++half) {
      if (half == 1) {
        // The second half starts from the complement of the key, 0x0f becoming 0xf0. The operator
        // widens to int, hence the cast back to a byte.
        for (auto& b : ikm) b = static_cast<std::uint8_t>(~b);
      }
      crypto::hkdf_sha256(salt, ikm, {}, lamport);
      for (std::size_t i = 0; i < 255; ++i) {
        std::uint8_t part[32];
        crypto::sha256(lamport.data() + i * 32, 32, part);
        // The digests go in by chunk order, first half before second: 510 * 32 = 16320 bytes
        // behind the final hash.
        compressed.update(part, sizeof part);
      }
    }
    benchmark::DoNotOptimize(compressed.finish());
  }
}
BENCHMARK(BM_LamportKeyOneMessage)->Unit(benchmark::kMicrosecond);

void BM_LamportKey(benchmark::State& state) {
  PrivateKey sk = AugSchemeMPL::key_gen(bytes_of(6, 32));
  std::uint32_t index = 0;
  // Same seed and index sequence as BM_DeriveChildSkHardened and BM_LamportKeyOneMessage, so the
  // three figures compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(qvrx_rs::bls::parent_sk_to_lamport_pk(sk.scalar(), index++));
}
BENCHMARK(BM_LamportKey)->Unit(benchmark::kMicrosecond);

void BM_DeriveChildPkUnhardened(benchmark::State& state) {
  G1Element pk = AugSchemeMPL::key_gen(bytes_of(7, 32)).get_g1();
  std::uint32_t index = 0;
  for (auto _ : state) benchmark::DoNotOptimize(AugSchemeMPL::derive_child_pk_unhardened(pk, index++).to_bytes());
}
BENCHMARK(BM_DeriveChildPkUnhardened)->Unit(benchmark::kMicrosecond);

void BM_G1FromBytes(benchmark::State& state) {
  // Made once from a real key, so the loop times the decoding of a valid encoding, not a
  // rejection.
  auto bytes = AugSchemeMPL::key_gen(bytes_of(8, 32)).get_g1().to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(G1Element::from_bytes(bytes));
}
BENCHMARK(BM_G1FromBytes)->Unit(benchmark::kMicrosecond);

void BM_G1Add(benchmark::State& state) {
  G1Element a = AugSchemeMPL::key_gen(bytes_of(9, 32)).get_g1();
  G1Element b = AugSchemeMPL::key_gen(bytes_of(10, 32)).get_g1();
  for (auto _ : state) {
    // The sum is the next operand, which chains the additions; BM_G1AddToBytes adds the same two
    // points every round instead.
    a = a + b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_G1Add)->Unit(benchmark::kNanosecond);

void BM_G1AddToBytes(benchmark::State& state) {
  G1Element a = AugSchemeMPL::key_gen(bytes_of(9, 32)).get_g1();
  G1Element b = AugSchemeMPL::key_gen(bytes_of(10, 32)).get_g1();
  for (auto _ : state) benchmark::DoNotOptimize((a + b).to_bytes());
}
BENCHMARK(BM_G1AddToBytes)->Unit(benchmark::kMicrosecond);

void BM_G2Add(benchmark::State& state) {
  std::vector<std::uint8_t> message = bytes_of(11, 32);
  // Two keys over one message give two different points, so the first addition is not a doubling.
  G2Element a = AugSchemeMPL::sign(AugSchemeMPL::key_gen(bytes_of(12, 32)), message);
  G2Element b = AugSchemeMPL::sign(AugSchemeMPL::key_gen(bytes_of(13, 32)), message);
  for (auto _ : state) {
    a = a + b;
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_G2Add)->Unit(benchmark::kNanosecond);

void BM_G2FromBytes(benchmark::State& state) {
  auto bytes = AugSchemeMPL::sign(AugSchemeMPL::key_gen(bytes_of(14, 32)), bytes_of(15, 32)).to_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(G2Element::from_bytes(bytes));
}
BENCHMARK(BM_G2FromBytes)->Unit(benchmark::kMicrosecond);

// One chunk hash of a Lamport key: a single padded block.
void BM_Sha256Of32Bytes(benchmark::State& state) {
  std::vector<std::uint8_t> data = bytes_of(16, 32);
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto::sha256(data));
    data[0]++;
  }
}
BENCHMARK(BM_Sha256Of32Bytes)->Unit(benchmark::kNanosecond);

// The chunk hashes of a Lamport key: 510 messages of 32 bytes at once.
void BM_Sha256ManyOf510(benchmark::State& state) {
  std::vector<std::uint8_t> data = bytes_of(16, 510 * 32);
  for (auto _ : state) {
    // The digests overwrite their messages, both being 32 bytes, so each round hashes the previous
    // round's output.
    crypto::sha256_many(data.data(), 510, data.data());
    benchmark::DoNotOptimize(data.data());
  }
}
BENCHMARK(BM_Sha256ManyOf510)->Unit(benchmark::kMicrosecond);

// Both halves of a Lamport key side by side.
void BM_HkdfSha256ManyTwoOf8160Bytes(benchmark::State& state) {
  // Two 32-byte keys back to back, sharing one 4-byte salt.
  std::vector<std::uint8_t> ikms = bytes_of(17, 64), salt = bytes_of(18, 4);
  // Room for both outputs, each at the HKDF limit of 255 * 32 = 8160 bytes.
  std::vector<std::uint8_t> out(2 * crypto::HKDF_SHA256_MAX_BYTES);
  for (auto _ : state) {
    crypto::hkdf_sha256_many(salt, ikms, 2, {}, out);
    benchmark::DoNotOptimize(out.data());
    ikms[0]++;
  }
}
BENCHMARK(BM_HkdfSha256ManyTwoOf8160Bytes)->Unit(benchmark::kMicrosecond);

// One half of a Lamport key: 255 chained HMAC blocks.
void BM_HkdfSha256Of8160Bytes(benchmark::State& state) {
  std::vector<std::uint8_t> ikm = bytes_of(17, 32), salt = bytes_of(18, 4);
  std::vector<std::uint8_t> out(crypto::HKDF_SHA256_MAX_BYTES);
  for (auto _ : state) {
    crypto::hkdf_sha256(salt, ikm, {}, out);
    benchmark::DoNotOptimize(out.data());
    ikm[0]++;
  }
}
BENCHMARK(BM_HkdfSha256Of8160Bytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
