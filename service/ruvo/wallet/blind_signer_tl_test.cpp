/*
 * Pins the exact bytes the translation layer writes and how it reads them back. Serialised
 * programs are compared as hex, where ff opens a pair, 80 is nil or the end of a list, and a
 * prefix such as 82 or a0 gives an atom's length. Other tests cover the lossy transaction round
 * trip, records the layer does not map, keys that are reordered, unknown or missing, and the order
 * of the mappings.
 */
#include "ruvo/wallet/blind_signer_tl.hpp"

#include <gtest/gtest.h>

namespace ruvo::wallet::blind_signer_tl {
namespace {

using qvrx_rs::bytes32;
using qvrx_rs::uint64;
using ruvo::wallet::util::byte_deserialize_rlvm_streamable;
using ruvo::wallet::util::byte_serialize_rlvm_streamable;
using ruvo::wallet::util::hex_of;
using ruvo::wallet::util::program_deserialize_rlvm_streamable;
using ruvo::wallet::util::program_serialize_rlvm_streamable;

const std::string kHook(64, 'a');  // hex of 32 bytes 0xAA
bytes32 hook() { return bytes32(ruvo::Bytes(32, 0xAA)); }
// Set during static initialisation, which works because the layer is a function-local static built
// by this call if it does not exist yet.
const auto* const kLayer = &BLIND_SIGNER_TRANSLATION();

std::string hex(const vedi_di::Program& p) { return hex_of(p.bytes()); }

TEST(BlindSigner, TargetIsThreePairsFMH) {
  // f is 66 and its value 01 stands for itself; m is 6d, with 82 (0x80 + 2) before its two bytes;
  // h is 68, with a0 (0x80 + 32) before the hook. The final 80 ends the list.
  const sp::SigningTarget target{{0x01}, {0x02, 0x03}, hook()};
  // ((f . 01) (m . 0x0203) (h . hook))
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(target, kLayer)), "ffff6601ffff6d820203ffff68a0" + kHook + "80");
}

TEST(BlindSigner, PathIndicesAreIntegerAtoms) {
  // 0 becomes nil (80), 127 fits in one byte (7f), and 128 needs 820080, since a lone 0x80 byte
  // would read as a negative number. The last two 80s end the path and the record.
  const sp::PathHint hint{{0x09}, {uint64(0), uint64(127), uint64(128)}};
  // ((f . 09) (p 0 127 128))
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(hint, kLayer)), "ffff6609ffff70ff80ff7fff8200808080");
}

TEST(BlindSigner, EmptyListsArePairsOfKeyAndNil) {
  const sp::UnsignedTransaction tx{};
  // ((s) (p) (t))
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(tx, kLayer)), "ffff7380ffff7080ffff748080");
}

TEST(BlindSigner, UnsignedTransactionComesBackWithoutSpends) {
  using ruvo::types::blockchain_format::Program;
  sp::UnsignedTransaction tx{};
  // One spend is put in so that its loss shows; the target and path hint prove that the rest
  // survives.
  tx.transaction_info.spends.push_back(sp::Spend{sp::Coin{hook(), hook(), uint64(1)}, Program::null(), Program::null()});
  tx.signing_instructions.targets.push_back(sp::SigningTarget{{0x01}, {}, hook()});
  tx.signing_instructions.key_hints.path_hints.push_back(sp::PathHint{{0x02}, {uint64(3)}});
  const auto back = byte_deserialize_rlvm_streamable<sp::UnsignedTransaction>(
      byte_serialize_rlvm_streamable(tx, kLayer), kLayer);
  EXPECT_TRUE(back.transaction_info.spends.empty());
  EXPECT_EQ(back.signing_instructions, tx.signing_instructions);
}

TEST(BlindSigner, UnmappedRecordsKeepTheirOwnForm) {
  // KeyHints has no twin, and the PathHint inside it keeps its long names too, although PathHint
  // on its own is mapped.
  const sp::KeyHints hints{{}, {sp::PathHint{{0x01}, {}}}};
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(hints, kLayer)), hex(program_serialize_rlvm_streamable(hints)));
  const sp::SignedTransaction signed_tx{};
  EXPECT_EQ(hex(program_serialize_rlvm_streamable(signed_tx, kLayer)), hex(program_serialize_rlvm_streamable(signed_tx)));
  // Field names, not letters: (path_hints ((root_fingerprint . 01) (path)))
  EXPECT_NE(hex(program_serialize_rlvm_streamable(hints, kLayer)).find("8a706174685f68696e7473"), std::string::npos);
}

struct ReadCase {
  const char* name;
  std::string serialised;
  const char* error;  // null: reads as the sample target
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }
class ReadsTarget : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadsTarget, ByKeyInAnyOrder) {
  const ruvo::Bytes blob = ruvo::wallet::util::decode_hex(GetParam().serialised);
  if (!GetParam().error) {
    EXPECT_EQ(byte_deserialize_rlvm_streamable<sp::SigningTarget>(blob, kLayer),
              (sp::SigningTarget{{0x01}, {0x02, 0x03}, hook()}));
    return;
  }
  try {
    (void)byte_deserialize_rlvm_streamable<sp::SigningTarget>(blob, kLayer);
    // FAIL returns from the test rather than throwing, so the catch below cannot swallow it.
    FAIL() << "read succeeded";
  } catch (const zeda::EncodingError& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}
// kHook is defined earlier in the same file, so it is initialised before these strings use it. 7a
// is the key z, which the twin lacks; the error for a missing key names both the field and its
// letter.
const ReadCase kReadCases[] = {
    {"InOrder", "ffff6601ffff6d820203ffff68a0" + kHook + "80", nullptr},
    {"HFirst", "ffff68a0" + kHook + "ffff6601ffff6d82020380", nullptr},
    {"UnknownKeyIgnored", "ffff7a01ffff68a0" + kHook + "ffff6601ffff6d82020380", nullptr},
    {"MissingHook", "ffff6601ffff6d82020380", "missing required field for hook with key h"},
    {"MissingFingerprint", "ffff6d820203ffff68a0" + kHook + "80", "missing required field for fingerprint with key f"},
};
INSTANTIATE_TEST_SUITE_P(BlindSigner, ReadsTarget, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlindSigner, LayerMapsSixTypesInOrder) {
  const auto& m = BLIND_SIGNER_TRANSLATION().type_mappings;
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m[0].from_type, std::type_index(typeid(sp::SigningTarget)));
  EXPECT_EQ(m[3].to_type, std::type_index(typeid(BSTLSigningInstructions)));
  EXPECT_EQ(m[5].from_type, std::type_index(typeid(sp::UnsignedTransaction)));
}

}  // namespace
}  // namespace ruvo::wallet::blind_signer_tl
