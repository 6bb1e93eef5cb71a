/*
 * Builds a serialised program from a Program, raw bytes, hex text or a stream, and turns it back
 * into a Program, hex text or a tree hash. fromhex goes through from_bytes, which insists that one
 * tree fills the blob. from_program and parse skip that check and wrap the bytes their source
 * gives them.
 */
#include "ruvo/types/blockchain_format/serialized_program.hpp"

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"
#include "rlvm/tree_hash.hpp"

namespace ruvo::types::blockchain_format {

SerializedProgram::SerializedProgram() : bytes_(std::make_shared<const ruvo::Bytes>(ruvo::Bytes{0x80})) {}

SerializedProgram SerializedProgram::from_program(const Program& program) {
  return SerializedProgram(std::make_shared<const ruvo::Bytes>(program.as_bin()));
}

SerializedProgram SerializedProgram::from_bytes(ruvo::ByteView blob) {
  // Measures the tree at the front of the blob: if it takes 3 of 5 bytes, the call fails and
  // reports 2.
  const std::size_t length = rlvm::serialised_tree_length(blob);
  if (length != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - length));
  return SerializedProgram(std::make_shared<const ruvo::Bytes>(blob.begin(), blob.end()));
}

SerializedProgram SerializedProgram::fromhex(std::string_view hexstr) {
  return from_bytes(qvrx_rs::hexstr_to_bytes(hexstr));
}

SerializedProgram SerializedProgram::parse(qvrx_rs::ByteReader& f) {
  return SerializedProgram(std::make_shared<const ruvo::Bytes>(rlvm::sexp_buffer_from_stream(f)));
}

std::string SerializedProgram::to_json_dict() const { return "0x" + rlvm::to_hex(*bytes_); }

Program SerializedProgram::to_program() const {
  return Program(rlvm::sexp_from_shared_bytes(bytes_));
}

qvrx_rs::bytes32 SerializedProgram::get_tree_hash() const {
  return qvrx_rs::bytes32(rlvm::tree_hash_from_serialised(*bytes_));
}

}  // namespace ruvo::types::blockchain_format
