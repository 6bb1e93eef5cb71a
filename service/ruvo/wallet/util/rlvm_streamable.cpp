#include "ruvo/wallet/util/rlvm_streamable.hpp"

#include <memory>

#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/serialize.hpp"

namespace ruvo::wallet::util {

const TranslationLayerMapping* TranslationLayer::get_mapping(std::type_index type) const {
  const TranslationLayerMapping* found = nullptr;
  for (const TranslationLayerMapping& mapping : type_mappings) {
    if (mapping.from_type != type) continue;
    if (found) throw ruvo::RuntimeError("Malformed TranslationLayer");
    found = &mapping;
  }
  return found;
}

std::string hex_of(ruvo::ByteView bytes) { return qvrx_rs::bytes_to_hex(bytes); }

ruvo::Bytes decode_hex(std::string_view text) { return qvrx_rs::bytes_fromhex(text); }

rlvm::NodePtr tree_of_blob(ruvo::ByteView blob) {
  // Read at once into plain nodes (larger atoms stay slices of one copy of
  // the blob): a record visits every node, and plain nodes are cheaper to
  // walk and to free than a lazily indexed tree. Bytes after the tree are
  // refused: appended bytes would otherwise pass unnoticed, and two texts
  // would stand for one record.
  auto shared = std::make_shared<const ruvo::Bytes>(blob.begin(), blob.end());
  std::size_t consumed = 0;
  rlvm::NodePtr root = rlvm::sexp_from_shared_bytes(shared, &consumed);
  if (consumed != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - consumed));
  return root;
}

}  // namespace ruvo::wallet::util
