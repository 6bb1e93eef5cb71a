/*
 * Derives synthetic keys and builds the puzzles, puzzle hashes and solutions of the standard coin.
 * The public and the secret derivation share calculate_synthetic_offset, which is what keeps their
 * results a matching key pair. The puzzle builders all end in puzzle_for_synthetic_public_key and
 * the hash builders in puzzle_hash_for_synthetic_public_key. These two must change together,
 * because a coin locked to a hash that differs from its puzzle's tree hash cannot be spent with
 * that puzzle. Constants are function-local statics, built once on first use.
 */
#include "ruvo/wallet/puzzles/p2_delegated_puzzle_or_hidden_puzzle.hpp"

#include <array>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "crypto/sha256.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/casts.hpp"
#include "ruvo/wallet/puzzles/p2_conditions.hpp"
#include "ruvo/wallet/util/curry_and_treehash.hpp"
#include "ruvo_puzzles_py/programs.hpp"

namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle {

namespace {

// A least-recently-used map of at most `capacity` entries, keyed by the
// arguments' bytes.
template <class Value>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  template <class Make>
  Value get(const std::string& key, Make&& make) {
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        // Splicing moves the node to the front without copying it or invalidating iterators, so
        // the one stored in index_ stays good.
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    Value value = make();  // outside the lock: a point multiplication
    std::lock_guard lock(mutex_);
    // Looked up again because another thread may have added the same key while the lock was free.
    // A second node for one key would break the pairing of list and index. The caller still gets
    // the value it computed itself.
    if (index_.find(key) == index_.end()) {
      order_.emplace_front(key, value);
      index_.emplace(key, order_.begin());
      if (order_.size() > capacity_) {
        // The index entry goes first, since its key is read from the list node that pop_back
        // destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
    return value;
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  // Most recently used entry at the front, next to be dropped at the back. It holds exactly the
  // keys of index_, and both are touched only under mutex_.
  std::list<std::pair<std::string, Value>> order_;
  std::unordered_map<std::string, typename std::list<std::pair<std::string, Value>>::iterator> index_;
};

// Joins the bytes without a separator. This is unambiguous only while the parts have fixed
// lengths, as with a 48-byte public key and a 32-byte hash.
template <class A, class B>
std::string cache_key(const A& a, const B& b) {
  std::string key(a.begin(), a.end());
  key.append(b.begin(), b.end());
  return key;
}

// Writes v big-endian, padded with zeros on the left. It needs 0 <= v < 2^256. For 258 (hex 0102,
// 9 bits), needed is (9 + 7) / 8 = 2, so the bytes land at positions 30 and 31. Zero is left out
// of the export and stays all zero bytes.
std::array<std::uint8_t, 32> to_32_bytes(const mpz_class& v) {
  std::array<std::uint8_t, 32> out{};
  std::size_t count = 0;
  const std::size_t needed = (mpz_sizeinbase(v.get_mpz_t(), 2) + 7) / 8;
  if (sgn(v) != 0) mpz_export(out.data() + (32 - needed), &count, 1, 1, 1, 0, v.get_mpz_t());
  return out;
}

// Rounds the quotient down, so a negative v still lands in [0, m) for positive m: -1 mod 7 gives
// 6, where the % operator of mpz_class gives -1.
mpz_class floored_mod(const mpz_class& v, const mpz_class& m) {
  mpz_class r;
  mpz_fdiv_r(r.get_mpz_t(), v.get_mpz_t(), m.get_mpz_t());
  return r;
}

}  // namespace

const Program& DEFAULT_HIDDEN_PUZZLE() {
  static const Program p = Program::fromhex("ff0980");
  return p;
}

const bytes32& DEFAULT_HIDDEN_PUZZLE_HASH() {
  static const bytes32 h = DEFAULT_HIDDEN_PUZZLE().get_tree_hash();
  return h;
}

const Program& MOD() {
  static const Program p = Program::from_bytes(ruvo_puzzles_py::programs::P2_DELEGATED_PUZZLE_OR_HIDDEN_PUZZLE());
  return p;
}

const bytes32& QUOTED_MOD_HASH() {
  static const bytes32 h = util::calculate_hash_of_quoted_mod_hash(MOD().get_tree_hash());
  return h;
}

const mpz_class& GROUP_ORDER() {
  static const mpz_class r("73EDA753299D7D483339D80809A1D80553BDA402FFFE5BFEFFFFFFFF00000001", 16);
  return r;
}

// A digest whose first byte is 0x80 or more counts as negative. Reading it unsigned would shift
// the offset by 2^256 mod r and give a synthetic key that the puzzle refuses on the hidden path.
mpz_class calculate_synthetic_offset(const G1Element& public_key, const bytes32& hidden_puzzle_hash) {
  const auto key = public_key.to_bytes();
  const crypto::Sha256Digest blob = crypto::sha256({crypto::ByteSpan(key), hidden_puzzle_hash.view()});
  // Read signed, as the puzzle's own exponent reading does.
  return floored_mod(rlvm::int_from_bytes(blob), GROUP_ORDER());
}

G1Element calculate_synthetic_public_key(const G1Element& public_key, const bytes32& hidden_puzzle_hash) {
  static LruCache<G1Element> cache(1000);
  return cache.get(cache_key(public_key.to_bytes(), hidden_puzzle_hash), [&] {
    const mpz_class offset = calculate_synthetic_offset(public_key, hidden_puzzle_hash);
    // The offset serves as a private key to obtain its public point. Being reduced below the group
    // order, it is within the range of a scalar.
    const PrivateKey k = PrivateKey::from_bytes(to_32_bytes(offset));
    return public_key + k.get_g1();
  });
}

// Adds the offset to the secret scalar. Since (s + o)G = sG + oG, the result is the private half
// of calculate_synthetic_public_key for the same inputs.
PrivateKey calculate_synthetic_secret_key(const PrivateKey& secret_key, const bytes32& hidden_puzzle_hash) {
  static LruCache<PrivateKey> cache(1000);
  auto secret_bytes = secret_key.to_bytes();
  // Keyed by a digest, so the cache's keys do not hold the secret itself.
  const crypto::Sha256Digest digest = crypto::sha256({crypto::ByteSpan(secret_bytes), hidden_puzzle_hash.view()});
  PrivateKey result = cache.get(std::string(digest.begin(), digest.end()), [&] {
    mpz_class secret_exponent;
    mpz_import(secret_exponent.get_mpz_t(), secret_bytes.size(), 1, 1, 1, 0, secret_bytes.data());
    const mpz_class offset = calculate_synthetic_offset(secret_key.get_g1(), hidden_puzzle_hash);
    // The sum can pass the group order and has to be reduced again. With an order of 7, s = 5 and
    // o = 4 would give 2.
    auto synthetic = to_32_bytes(floored_mod(secret_exponent + offset, GROUP_ORDER()));
    PrivateKey key = PrivateKey::from_bytes(synthetic);
    crypto::secure_wipe(synthetic.data(), synthetic.size());
    return key;
  });
  // The lambda reads secret_bytes on a cache miss, so the wipe has to wait until get has returned.
  crypto::secure_wipe(secret_bytes.data(), secret_bytes.size());
  return result;
}

Program puzzle_for_synthetic_public_key(const G1Element& synthetic_public_key) {
  return MOD().curry({synthetic_public_key});
}

bytes32 puzzle_hash_for_synthetic_public_key(const G1Element& synthetic_public_key) {
  const auto key = synthetic_public_key.to_bytes();
  // curry_and_treehash takes arguments as tree hashes, so the key goes in as the hash of its atom,
  // not as raw bytes.
  return util::curry_and_treehash(QUOTED_MOD_HASH(), {util::shatree_atom(key)});
}

Program puzzle_for_public_key_and_hidden_puzzle_hash(const G1Element& public_key, const bytes32& hidden_puzzle_hash) {
  return puzzle_for_synthetic_public_key(calculate_synthetic_public_key(public_key, hidden_puzzle_hash));
}

bytes32 puzzle_hash_for_public_key_and_hidden_puzzle_hash(const G1Element& public_key,
                                                          const bytes32& hidden_puzzle_hash) {
  return puzzle_hash_for_synthetic_public_key(calculate_synthetic_public_key(public_key, hidden_puzzle_hash));
}

Program puzzle_for_public_key_and_hidden_puzzle(const G1Element& public_key, const Program& hidden_puzzle) {
  return puzzle_for_public_key_and_hidden_puzzle_hash(public_key, hidden_puzzle.get_tree_hash());
}

Program puzzle_for_pk(const G1Element& public_key) {
  return puzzle_for_public_key_and_hidden_puzzle_hash(public_key, DEFAULT_HIDDEN_PUZZLE_HASH());
}

bytes32 puzzle_hash_for_pk(const G1Element& public_key) {
  return puzzle_hash_for_public_key_and_hidden_puzzle_hash(public_key, DEFAULT_HIDDEN_PUZZLE_HASH());
}

Program solution_for_delegated_puzzle(const Program& delegated_puzzle, const Program& solution) {
  // The empty first element selects the delegated path. The hidden path has the owner's public key
  // in that place.
  return Program::to(rlvm::list({rlvm::list({}), delegated_puzzle, solution}));
}

// Nothing here compares the key and hidden puzzle with the coin. A mismatch shows only when the
// puzzle is run.
Program solution_for_hidden_puzzle(const G1Element& hidden_public_key, const Program& hidden_puzzle,
                                   const Program& solution_to_hidden_puzzle) {
  return Program::to(rlvm::list({hidden_public_key, hidden_puzzle, solution_to_hidden_puzzle}));
}

Program solution_for_conditions(const rlvm::Castable& conditions) {
  // The solution can be empty because a quoted list of conditions ignores it.
  return solution_for_delegated_puzzle(p2_conditions::puzzle_for_conditions(conditions), Program::to(0));
}

}  // namespace ruvo::wallet::puzzles::p2_delegated_puzzle_or_hidden_puzzle
