#pragma once
// What every evaluation step and operator deals in: the exact cost (Cost),
// the budget an operator may look at before expensive work (Budget), the
// (cost, value) pair an operator returns (OpResult), and the run's memory
// ceiling (MemoryLimitError).
//
// Costs are exact integers of any size: a soft-fork operand or the cost of an
// unknown operator with a long prefix can pass 64 bits, and a wrapped 64-bit
// total would slip under a limit. A Cost keeps a 64-bit value and moves to a
// big integer only when a sum no longer fits.

#include <gmpxx.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "rlvm/node.hpp"

namespace rlvm {

class Cost {
 public:
  Cost() noexcept = default;
  Cost(std::uint64_t value) noexcept : small_(value) {}  // NOLINT: a cost is a number
  explicit Cost(const mpz_class& value);
  Cost(const Cost& other);
  Cost& operator=(const Cost& other);
  Cost(Cost&&) noexcept = default;
  Cost& operator=(Cost&&) noexcept = default;
  ~Cost() = default;

  void add(std::uint64_t value) {
    std::uint64_t sum;
    if (!big_ && !__builtin_add_overflow(small_, value, &sum)) {
      small_ = sum;
      return;
    }
    add_big(value);
  }
  void add(unsigned __int128 value);
  void add(const Cost& other) {
    if (!other.big_) return add(other.small_);
    add_big(other);
  }

  bool fits_uint64() const noexcept { return !big_; }
  // The value when fits_uint64(); else the largest 64-bit value.
  std::uint64_t small() const noexcept { return big_ ? std::numeric_limits<std::uint64_t>::max() : small_; }
  mpz_class value() const;

  friend bool operator==(const Cost& a, const Cost& b);
  friend bool operator<(const Cost& a, const Cost& b);
  friend bool operator>(const Cost& a, const Cost& b) { return b < a; }

 private:
  void add_big(std::uint64_t value);
  void add_big(const Cost& other);
  std::uint64_t small_ = 0;
  std::unique_ptr<mpz_class> big_;  // set once the value passed 64 bits
};

// The share of a run's cost limit that is left when an operator is called.
// An operator whose cost is known before its expensive part (a product, a
// division, a hash of many bytes) checks it here first and fails the run
// with the same "cost exceeded" the evaluator would raise right after it,
// instead of doing work that cannot be paid for. Operators check only after
// all of their own argument checks, so every input still ends with the same
// error as without the check.
class Budget {
 public:
  // No limit: check() never fails.
  Budget() noexcept = default;
  // `limit_atom` (kept by reference: it outlives the call) is the atom the
  // failure carries, the limit in its shortest integer form.
  Budget(std::uint64_t remaining, const NodePtr* limit_atom) noexcept
      : remaining_(remaining), limit_atom_(limit_atom) {}

  void check(std::uint64_t cost) const {
    if (cost > remaining_) exceeded();
  }
  void check(unsigned __int128 cost) const {
    if (cost > remaining_) exceeded();
  }
  void check(const Cost& cost) const {
    if (!cost.fits_uint64() || cost.small() > remaining_) exceeded();
  }
  std::uint64_t remaining() const noexcept { return remaining_; }

  static const Budget& unlimited() noexcept;

 private:
  [[noreturn]] void exceeded() const;
  std::uint64_t remaining_ = std::numeric_limits<std::uint64_t>::max();
  const NodePtr* limit_atom_ = nullptr;
};

struct OpResult {
  Cost cost;
  NodePtr value;
};

// A run passed its memory ceiling (live nodes and atom bytes it made, plus its
// stacks). A resource failure of this machine, not a property of the program:
// kept apart from EvalError so that no caller mistakes it for the program's
// own failure.
class MemoryLimitError : public std::runtime_error {
 public:
  explicit MemoryLimitError(const std::string& what) : std::runtime_error(what) {}
};

// The ceiling a run uses unless told otherwise: 2 GiB of nodes and stacks,
// far above any program a block can pay for in practice.
inline constexpr std::uint64_t DEFAULT_MEMORY_CEILING = 2ULL << 30;

// Pairs and atoms made during a run count against its ceiling while they
// live. The count is kept per thread (a run lives on one thread); a node
// freed later on another thread lowers that thread's count, which only makes
// a later run there more lenient, never fails one.
NodePtr counted_pair(NodePtr first, NodePtr rest);
// Drops `list`, taking apart first the pairs made by counted_pair that only
// `list` holds (cheaper than the general free for argument lists).
void release_list(NodePtr list) noexcept;
// A copy of `bytes` (nil and one-byte atoms are the shared nodes, not counted).
NodePtr counted_atom(ruvo::ByteView bytes);
// A slice of `source`'s atom, sharing its bytes (no copy).
NodePtr atom_slice(const NodePtr& source, std::size_t start, std::size_t end);
// Fails with MemoryLimitError when `bytes` more would pass the ceiling.
void reserve_memory(std::uint64_t bytes);

// Sets the calling thread's ceiling for the scope of one run: `ceiling` bytes
// above what is live now. Restores the outer ceiling when it ends (runs may
// nest through hooks).
class MemoryScope {
 public:
  explicit MemoryScope(std::uint64_t ceiling) noexcept;
  MemoryScope(const MemoryScope&) = delete;
  MemoryScope& operator=(const MemoryScope&) = delete;
  ~MemoryScope();
  // Bytes counted since the scope began (may be negative when the run freed
  // nodes made before it).
  std::int64_t used() const noexcept;
  std::int64_t room() const noexcept;

 private:
  std::int64_t saved_limit_;
  std::int64_t start_;
};

}  // namespace rlvm
