// BLS encodings read from peers and files: a 48-byte public key, a 96-byte
// signature or a 32-byte secret key (the first input byte picks which; the
// rest are the encoding). What decodes must encode back to the same bytes;
// a decoded public key must survive unhardened derivation.

#include <algorithm>
#include <stdexcept>

#include "fuzz_target.hpp"
#include "qvrx_rs/bls/aug_scheme_mpl.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/g2_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"

namespace {

template <typename Value>
void decode_and_reencode(ruvo::ByteView bytes) {
  try {
    const Value value = Value::from_bytes(bytes);
    const auto again = value.to_bytes();
    quorvex::fuzz::check(std::ranges::equal(again, bytes), "a decoded BLS value encodes to other bytes");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ruvo::ByteView rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: decode_and_reencode<qvrx_rs::G1Element>(rest); break;
    case 1: decode_and_reencode<qvrx_rs::G2Element>(rest); break;
    case 2: decode_and_reencode<qvrx_rs::PrivateKey>(rest); break;
    default: {
      // A public key and a child index: unhardened derivation of any valid key
      // gives a key that decodes again.
      if (rest.size() != qvrx_rs::G1Element::SIZE + 4) return 0;
      try {
        const auto pk = qvrx_rs::G1Element::from_bytes(rest.first(qvrx_rs::G1Element::SIZE));
        const std::uint32_t index = std::uint32_t(rest[48]) << 24 | std::uint32_t(rest[49]) << 16 |
                                    std::uint32_t(rest[50]) << 8 | rest[51];
        const auto child = qvrx_rs::AugSchemeMPL::derive_child_pk_unhardened(pk, index);
        const auto bytes = child.to_bytes();
        quorvex::fuzz::check(qvrx_rs::G1Element::from_bytes(ruvo::ByteView(bytes)) == child,
                             "a derived public key does not decode again");
      } catch (const std::runtime_error&) {
      }
    }
  }
  return 0;
}
