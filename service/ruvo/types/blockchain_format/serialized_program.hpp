#pragma once
// SerializedProgram: a RLVM program held in its serialised form, as coin
// spends carry it. The bytes are checked to hold exactly one tree when the
// value is made. Equality and hashing go by the stored bytes (two byte forms
// of one tree differ here; compare Programs to compare trees).
//
// Binary form inside records: the program's own bytes (a serialised tree
// delimits itself, so no length prefix). JSON form: "0x" + hex.
// run_with_cost runs it on the RLVM runner, with the failures of Program's runs.
// Immutable; copies share the bytes; any thread.

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "qvrx_rs/byte_stream.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/types/blockchain_format/program.hpp"

namespace ruvo::types::blockchain_format {

class SerializedProgram {
 public:
  // The serialised nil.
  SerializedProgram();
  static SerializedProgram from_program(const Program& program);
  // Exactly one tree: "bad encoding" and the like for malformed bytes,
  // "unexpected bytes after the program: N" for trailing ones.
  static SerializedProgram from_bytes(ruvo::ByteView blob);
  static SerializedProgram fromhex(std::string_view hexstr);
  // Reads one tree's bytes (prefixes as they came).
  static SerializedProgram parse(qvrx_rs::ByteReader& f);
  void stream(qvrx_rs::ByteWriter& f) const { f.write(view()); }

  ruvo::ByteView view() const noexcept { return *bytes_; }
  ruvo::Bytes to_bytes() const { return *bytes_; }
  std::string to_json_dict() const;
  static SerializedProgram from_json_dict(std::string_view json_text) { return fromhex(json_text); }

  Program to_program() const;
  // (cost, result) of running this program on `args` under `max_cost`.
  std::pair<mpz_class, Program> run_with_cost(std::uint64_t max_cost, const rlvm::Castable& args) const {
    return to_program().run_with_cost(max_cost, args);
  }
  qvrx_rs::bytes32 get_tree_hash() const;

  friend bool operator==(const SerializedProgram& a, const SerializedProgram& b) noexcept {
    return *a.bytes_ == *b.bytes_;
  }

 private:
  explicit SerializedProgram(std::shared_ptr<const ruvo::Bytes> bytes) : bytes_(std::move(bytes)) {}
  std::shared_ptr<const ruvo::Bytes> bytes_;
};

}  // namespace ruvo::types::blockchain_format
