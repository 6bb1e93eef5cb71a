/*
 * Copies signer records field by field into their twins and back, and registers each pair of
 * converters in one TranslationLayer. The converters nest: those for instructions run the ones for
 * hints and targets over whole lists, and those for unsigned transactions go through the
 * instructions. The twins are flatter than the records, so key_hints disappears on the way out and
 * is rebuilt on the way back.
 */
#include "ruvo/wallet/blind_signer_tl.hpp"

namespace ruvo::wallet::blind_signer_tl {

namespace {

// The caller must name To because it cannot be deduced from the arguments; From and F are. Order
// and count are kept, and an empty list gives an empty list.
template <class To, class From, class F>
std::vector<To> each(const std::vector<From>& items, F convert) {
  std::vector<To> out;
  out.reserve(items.size());
  for (const From& item : items) out.push_back(convert(item));
  return out;
}

}  // namespace

// The braces fill members by position, here and in the converters below, so reordering a struct's
// fields could swap two of the same type, such as fingerprint and message, with no compile error.
BSTLSigningTarget BSTLSigningTarget::from_wallet_api(const sp::SigningTarget& _from) {
  return {_from.fingerprint, _from.message, _from.hook};
}
sp::SigningTarget BSTLSigningTarget::to_wallet_api(const BSTLSigningTarget& _from) {
  return {_from.fingerprint, _from.message, _from.hook};
}

BSTLSumHint BSTLSumHint::from_wallet_api(const sp::SumHint& _from) {
  return {_from.fingerprints, _from.synthetic_offset, _from.final_pubkey};
}
sp::SumHint BSTLSumHint::to_wallet_api(const BSTLSumHint& _from) {
  return {_from.fingerprints, _from.synthetic_offset, _from.final_pubkey};
}

BSTLPathHint BSTLPathHint::from_wallet_api(const sp::PathHint& _from) { return {_from.root_fingerprint, _from.path}; }
sp::PathHint BSTLPathHint::to_wallet_api(const BSTLPathHint& _from) { return {_from.root_fingerprint, _from.path}; }

BSTLSigningInstructions BSTLSigningInstructions::from_wallet_api(const sp::SigningInstructions& _from) {
  return {each<BSTLSumHint>(_from.key_hints.sum_hints, BSTLSumHint::from_wallet_api),
          each<BSTLPathHint>(_from.key_hints.path_hints, BSTLPathHint::from_wallet_api),
          each<BSTLSigningTarget>(_from.targets, BSTLSigningTarget::from_wallet_api)};
}
sp::SigningInstructions BSTLSigningInstructions::to_wallet_api(const BSTLSigningInstructions& _from) {
  return {sp::KeyHints{each<sp::SumHint>(_from.sum_hints, BSTLSumHint::to_wallet_api),
                       each<sp::PathHint>(_from.path_hints, BSTLPathHint::to_wallet_api)},
          each<sp::SigningTarget>(_from.targets, BSTLSigningTarget::to_wallet_api)};
}

BSTLUnsignedTransaction BSTLUnsignedTransaction::from_wallet_api(const sp::UnsignedTransaction& _from) {
  BSTLSigningInstructions i = BSTLSigningInstructions::from_wallet_api(_from.signing_instructions);
  // i is a local, so its lists can be moved out rather than copied again.
  return {std::move(i.sum_hints), std::move(i.path_hints), std::move(i.targets)};
}
sp::UnsignedTransaction BSTLUnsignedTransaction::to_wallet_api(const BSTLUnsignedTransaction& _from) {
  // The inner braces are the empty list of spends. The three lists are regrouped as instructions
  // so that the instructions converter does the nesting.
  return {sp::TransactionInfo{{}},
          BSTLSigningInstructions::to_wallet_api(BSTLSigningInstructions{_from.sum_hints, _from.path_hints, _from.targets})};
}

BSTLSigningResponse BSTLSigningResponse::from_wallet_api(const sp::SigningResponse& _from) {
  return {_from.signature, _from.hook};
}
sp::SigningResponse BSTLSigningResponse::to_wallet_api(const BSTLSigningResponse& _from) {
  return {_from.signature, _from.hook};
}

const ruvo::wallet::util::TranslationLayer& BLIND_SIGNER_TRANSLATION() {
  using ruvo::wallet::util::make_translation_mapping;
  // Built on the first call, with thread-safe initialisation, and returned by reference ever
  // after. The tests check entries by index and the total of six, so a change here has to be
  // matched there.
  static const ruvo::wallet::util::TranslationLayer layer{{
      make_translation_mapping(&BSTLSigningTarget::from_wallet_api, &BSTLSigningTarget::to_wallet_api),
      make_translation_mapping(&BSTLSumHint::from_wallet_api, &BSTLSumHint::to_wallet_api),
      make_translation_mapping(&BSTLPathHint::from_wallet_api, &BSTLPathHint::to_wallet_api),
      make_translation_mapping(&BSTLSigningInstructions::from_wallet_api, &BSTLSigningInstructions::to_wallet_api),
      make_translation_mapping(&BSTLSigningResponse::from_wallet_api, &BSTLSigningResponse::to_wallet_api),
      make_translation_mapping(&BSTLUnsignedTransaction::from_wallet_api, &BSTLUnsignedTransaction::to_wallet_api),
  }};
  return layer;
}

}  // namespace ruvo::wallet::blind_signer_tl
