// Byte-string, hashing, BLS and soft-fork operators.
#include <cstring>

#include "crypto/sha256.hpp"
#include "qvrx_rs/bls/g1_element.hpp"
#include "qvrx_rs/bls/private_key.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/costs.hpp"
#include "rlvm/more_ops.hpp"
#include "rlvm/op_util.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"

namespace rlvm::more_ops {

using namespace rlvm::costs;
using ops::ArgWalker;
using ops::int_atom;
using ops::list_len;
using ops::malloc_cost;
using ops::raise;

namespace {

// The order r of the BLS12-381 groups.
const mpz_class& group_order() {
  // Built on the first call and shared by later ones; initialisation of a local static is
  // thread-safe.
  static const mpz_class r("73EDA753299D7D483339D80809A1D80553BDA402FFFE5BFEFFFFFFFF00000001", 16);
  return r;
}

// The text form of an operand (hex of its serialised form) for a message,
// cut to a readable length: an operand can be hundreds of megabytes.
std::string bounded_text(const Node* item) {
  // Expects an atom, since callers reject pairs first. For a 100-byte atom the text is the size
  // prefix and the first 64 bytes in hex, followed by "... (100 bytes)".
  constexpr std::size_t SHOWN = 64;
  const ruvo::ByteView atom = item->atom();
  // The prefix is made from the full size, so it stays that of the whole operand even when the
  // bytes are cut.
  ruvo::Bytes head = atom_size_prefix(atom.size());
  // A single byte in this range is its own serialised form and has no prefix.
  if (atom.size() == 1 && atom[0] <= MAX_SINGLE_BYTE) head.clear();
  const std::size_t take = std::min(atom.size(), SHOWN);
  head.insert(head.end(), atom.begin(), atom.begin() + static_cast<std::ptrdiff_t>(take));
  std::string text = to_hex(head);
  if (take < atom.size()) text += "... (" + std::to_string(atom.size()) + " bytes)";
  return text;
}

}  // namespace

OpResult op_sha256(const NodePtr& args, const Budget& budget) {
  // Walked once for the checks and the price, so that a hash of many bytes
  // is refused by the budget before it is computed.
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  {
    ArgWalker walk(args);
    while (const Node* item = walk.next()) {
      if (item->is_pair()) raise("sha256 on list", item);
      ++count;
      total += item->atom().size();
    }
  }
  Cost cost = SHA256_BASE_COST;
  cost.add(static_cast<unsigned __int128>(count) * SHA256_COST_PER_ARG);
  cost.add(static_cast<unsigned __int128>(total) * SHA256_COST_PER_BYTE);
  budget.check(cost);
  crypto::Sha256 hash;
  // A plain loop is enough here, because the walk above has already rejected pairs and badly ended
  // lists. An empty list hashes zero bytes.
  for (const Node* at = args.get(); at->is_pair(); at = at->rest().get()) hash.update(at->first()->atom());
  const crypto::Sha256Digest digest = hash.finish();
  return malloc_cost(std::move(cost), counted_atom(digest));
}

OpResult op_substr(const NodePtr& args, const Budget&) {
  const std::size_t n = list_len(args.get());
  if (n != 2 && n != 3) raise("substr takes exactly 2 or 3 arguments", args);
  const NodePtr& s0 = args->first();
  if (s0->is_pair()) raise("substr on list", s0);
  const std::int64_t size = static_cast<std::int64_t>(s0->atom().size());
  // The indices are read with the int32 converter, which walks to nil.
  std::int64_t index[2] = {0, size};
  // got cannot pass the two slots of index: the list has at most three items and the first is
  // skipped. With two arguments, index[1] keeps its default, the end of the string.
  std::size_t got = 0;
  ArgWalker walk(args->rest());
  while (const Node* item = walk.next()) index[got++] = ops::int32_arg("substr", item);
  const std::int64_t i1 = index[0];
  const std::int64_t i2 = index[1];
  // The end is exclusive and equal indices are allowed. For a size of 5, indices 2 and 5 select
  // three bytes, and 5 and 5 select none.
  if (i2 > size || i2 < i1 || i2 < 0 || i1 < 0) raise("invalid indices for substr", args);
  // The cost is a flat 1 whatever the length, and the slice does not go through malloc_cost.
  return {1, atom_slice(s0, static_cast<std::size_t>(i1), static_cast<std::size_t>(i2))};
}

OpResult op_strlen(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) != 1) raise("strlen takes exactly 1 argument", args);
  const NodePtr& a0 = args->first();
  if (a0->is_pair()) raise("strlen on list", a0);
  const std::uint64_t size = a0->atom().size();
  return malloc_cost(STRLEN_BASE_COST + size * STRLEN_COST_PER_BYTE, int_atom(static_cast<std::int64_t>(size)));
}

OpResult op_concat(const NodePtr& args, const Budget& budget) {
  std::vector<ruvo::ByteView> parts;
  std::uint64_t total = 0;
  {
    ArgWalker walk(args);
    while (const Node* item = walk.next()) {
      if (item->is_pair()) raise("concat on list", item);
      // The parts are views into the argument atoms, so args must stay alive until they have been
      // joined.
      parts.push_back(item->atom());
      total += item->atom().size();
    }
  }
  Cost cost = CONCAT_BASE_COST;
  cost.add(static_cast<unsigned __int128>(parts.size()) * CONCAT_COST_PER_ARG);
  cost.add(static_cast<unsigned __int128>(total) * CONCAT_COST_PER_BYTE);
  {
    // The result's own charge is known too: refuse before copying.
    Cost with_result = cost;
    // This charge goes only into the copy used for the check. cost itself stays without it,
    // because malloc_cost accounts for the result on return.
    with_result.add(static_cast<unsigned __int128>(total) * MALLOC_COST_PER_BYTE);
    budget.check(with_result);
  }
  // A lone operand is already the answer, so no joined buffer is built, though the price follows
  // the same formula.
  if (parts.size() == 1) return malloc_cost(std::move(cost), ops::ref(args->first().get()));
  // Memory is claimed before the buffer is allocated, so a limit can stop the operation before the
  // copy.
  reserve_memory(total + 64);
  ruvo::Bytes joined;
  joined.reserve(total);
  for (const ruvo::ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return malloc_cost(std::move(cost), counted_atom(joined));
}

OpResult op_point_add(const NodePtr& args, const Budget&) {
  Cost cost = POINT_ADD_BASE_COST;
  qvrx_rs::G1Element p;
  ArgWalker walk(args);
  while (const Node* item = walk.next()) {
    if (item->is_pair()) raise("point_add on list", item);
    try {
      // Decoding can throw on bytes that are not a valid point; the handler turns that into an
      // operator error showing a shortened operand.
      p += qvrx_rs::G1Element::from_bytes(item->atom());
    } catch (const std::exception& e) {
      raise("point_add expects blob, got " + bounded_text(item) + ": " + e.what(), args);
    }
    cost.add(POINT_ADD_COST_PER_ARG);
  }
  return malloc_cost(std::move(cost), counted_atom(p.to_bytes()));
}

OpResult op_pubkey_for_exp(const NodePtr& args, const Budget&) {
  const auto a = ops::args_as_int_list("pubkey_for_exp", args, 1);
  mpz_class exponent;
  // The floored remainder lies in 0 to r - 1 even for a negative operand: -1 becomes r - 1.
  mpz_fdiv_r(exponent.get_mpz_t(), a[0].value.get_mpz_t(), group_order().get_mpz_t());
  std::uint8_t scalar[32] = {};
  std::size_t count = 0;
  // Rounds the bit length up to whole bytes. An exponent of 256 has 9 bits, so needed is 2 and the
  // export fills the last two bytes of scalar with 01 00. The order is below 2^255, so 32 bytes
  // suffice.
  const std::size_t needed = (mpz_sizeinbase(exponent.get_mpz_t(), 2) + 7) / 8;
  // Zero is skipped: GMP reports a size of one digit for it but exports no bytes, and scalar is
  // already all zeros.
  if (sgn(exponent) != 0) mpz_export(scalar + (32 - needed), &count, 1, 1, 1, 0, exponent.get_mpz_t());
  const qvrx_rs::PrivateKey key = qvrx_rs::PrivateKey::from_bytes(ruvo::ByteView(scalar, 32));
  // The key object has been built by now, so the raw scalar need not stay on the stack.
  crypto::secure_wipe(scalar, sizeof scalar);
  NodePtr point;
  try {
    point = counted_atom(key.get_g1().to_bytes());
  } catch (const MemoryLimitError&) {
    // Must come before the general handler, so that running out of memory is passed on as such and
    // not reported as an operator error.
    throw;
  } catch (const std::exception& e) {
    raise(std::string("problem in op_pubkey_for_exp: ") + e.what(), args);
  }
  Cost cost = PUBKEY_BASE_COST;
  // Priced on the operand's supplied length, not on the reduced exponent.
  cost.add(static_cast<unsigned __int128>(a[0].length) * PUBKEY_COST_PER_BYTE);
  return malloc_cost(std::move(cost), std::move(point));
}

// The first argument is itself the cost returned, with no base charge added, and the result is
// nil. Further arguments are neither evaluated nor checked here.
OpResult op_softfork(const NodePtr& args, const Budget&) {
  if (list_len(args.get()) < 1) raise("softfork takes at least 1 argument", args);
  const NodePtr& a0 = args->first();
  if (a0->is_pair()) raise("softfork requires int args", a0);
  const ruvo::ByteView atom = a0->atom();
  if (const auto small = int64_from_bytes(atom)) {
    // Zero and negative costs are refused, so the operator cannot be free or lower the running
    // total.
    if (*small < 1) raise("cost must be > 0", args);
    return {static_cast<std::uint64_t>(*small), nil_node()};
  }
  const mpz_class cost = int_from_bytes(atom);
  if (cost < 1) raise("cost must be > 0", args);
  // A cost too wide for 64 bits is kept exactly as a big integer instead of being cut down.
  return {Cost(cost), nil_node()};
}

}  // namespace rlvm::more_ops
