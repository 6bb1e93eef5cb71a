#include "rlvm/cost.hpp"

#include <cstring>
#include <new>
#include <typeinfo>

#include "rlvm/casts.hpp"
#include "rlvm/eval_error.hpp"

namespace rlvm {

namespace {
mpz_class mpz_from_u128(unsigned __int128 v) {
  mpz_class high = mpz_from_uint64(static_cast<std::uint64_t>(v >> 64));
  mpz_class low = mpz_from_uint64(static_cast<std::uint64_t>(v));
  mpz_class out;
  mpz_mul_2exp(out.get_mpz_t(), high.get_mpz_t(), 64);
  return out + low;
}
}  // namespace

Cost::Cost(const mpz_class& value) {
  if (sgn(value) >= 0 && mpz_sizeinbase(value.get_mpz_t(), 2) <= 64) {
    std::uint64_t v = 0;
    mpz_export(&v, nullptr, 1, sizeof v, 0, 0, value.get_mpz_t());
    small_ = v;
  } else {
    big_ = std::make_unique<mpz_class>(value);
  }
}

Cost::Cost(const Cost& other) : small_(other.small_) {
  if (other.big_) big_ = std::make_unique<mpz_class>(*other.big_);
}

Cost& Cost::operator=(const Cost& other) {
  if (this != &other) {
    small_ = other.small_;
    big_ = other.big_ ? std::make_unique<mpz_class>(*other.big_) : nullptr;
  }
  return *this;
}

void Cost::add_big(std::uint64_t value) {
  if (!big_) big_ = std::make_unique<mpz_class>(mpz_from_uint64(small_));
  *big_ += mpz_from_uint64(value);
}

void Cost::add(unsigned __int128 value) {
  if (value >> 64 == 0) return add(static_cast<std::uint64_t>(value));
  if (!big_) big_ = std::make_unique<mpz_class>(mpz_from_uint64(small_));
  *big_ += mpz_from_u128(value);
}

void Cost::add_big(const Cost& other) {
  if (!big_) big_ = std::make_unique<mpz_class>(mpz_from_uint64(small_));
  *big_ += *other.big_;
}

mpz_class Cost::value() const { return big_ ? *big_ : mpz_from_uint64(small_); }

bool operator==(const Cost& a, const Cost& b) {
  if (!a.big_ && !b.big_) return a.small_ == b.small_;
  return a.value() == b.value();
}

bool operator<(const Cost& a, const Cost& b) {
  if (!a.big_ && !b.big_) return a.small_ < b.small_;
  return a.value() < b.value();
}

const Budget& Budget::unlimited() noexcept {
  static const Budget none;
  return none;
}

void Budget::exceeded() const {
  throw EvalError("cost exceeded", limit_atom_ ? *limit_atom_ : nil_node());
}

// ---- memory accounting ----

namespace {

struct Meter {
  std::int64_t live = 0;
  // Far from the int64 edges, so that limit - live never overflows.
  std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 4;
};
thread_local Meter meter;

// What a node costs beyond its atom bytes, heap overhead included.
constexpr std::int64_t PAIR_BYTES = 48;
constexpr std::int64_t ATOM_OVERHEAD = 48;

void charge(std::int64_t bytes) {
  if (bytes > meter.limit - meter.live) throw MemoryLimitError("memory limit exceeded");
  meter.live += bytes;
}

// Freed evaluator nodes kept for reuse by the thread that freed them, in
// two block sizes (pairs, and atoms of up to SMALL_ATOM_BYTES such as digests
// and points): a run makes and drops nodes at a high rate, and the
// allocator's round trip is most of a node's price. Bounded, and drained when
// the thread ends. Sanitizer builds use the allocator directly, so that a use
// after free is still seen.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t POOL_LIMIT = 0;
#else
constexpr std::size_t POOL_LIMIT = 1 << 16;
#endif

struct FreeSlot {
  FreeSlot* next;
};
struct BlockPool {
  FreeSlot* head;
  std::size_t count;
};
struct Pools {
  BlockPool pairs;
  BlockPool atoms;
  bool closed;
};
thread_local Pools pools{};  // plain data: usable until the thread ends

void drain(BlockPool& pool) noexcept {
  while (FreeSlot* slot = pool.head) {
    pool.head = slot->next;
    ::operator delete(slot);
  }
  pool.count = 0;
}
struct PoolDrain {
  ~PoolDrain() {
    pools.closed = true;
    drain(pools.pairs);
    drain(pools.atoms);
  }
};
thread_local PoolDrain pool_drain;

void* pooled_new(BlockPool& pool, std::size_t size) {
  if (FreeSlot* slot = pool.head) {
    pool.head = slot->next;
    --pool.count;
    return slot;
  }
  (void)&pool_drain;  // registers the drain for this thread
  return ::operator new(size);
}

void pooled_delete(BlockPool& pool, void* p) noexcept {
  if (pool.count < POOL_LIMIT && !pools.closed) {
    // A thread may free blocks it never made: its drain must be registered too.
    if (pool.count == 0) (void)&pool_drain;
    auto* slot = static_cast<FreeSlot*>(p);
    slot->next = pool.head;
    pool.head = slot;
    ++pool.count;
    return;
  }
  ::operator delete(p);
}

class CountedPair final : public Node {
 public:
  static void* operator new(std::size_t size) { return pooled_new(pools.pairs, size); }
  static void operator delete(void* p) { pooled_delete(pools.pairs, p); }
  CountedPair(NodePtr first, NodePtr rest) noexcept : first_(std::move(first)), rest_(std::move(rest)) {}
  ~CountedPair() override { meter.live -= PAIR_BYTES; }
  bool is_pair() const noexcept override { return true; }
  ruvo::ByteView atom() const noexcept override { return {}; }
  const NodePtr& first() const noexcept override { return first_; }
  const NodePtr& rest() const noexcept override { return rest_; }
  // For the one holder of the pair only.
  NodePtr take_first() noexcept { return std::move(first_); }
  NodePtr take_rest() noexcept { return std::move(rest_); }

 private:
  void release_children(std::vector<Node*>& dying) noexcept override {
    drop_child(first_, dying);
    drop_child(rest_, dying);
  }
  NodePtr first_;
  NodePtr rest_;
};

const NodePtr& no_child() noexcept {
  static const NodePtr none;
  return none;
}

// An atom whose bytes follow the node in the same allocation.
class InlineAtom final : public Node {
 public:
  static NodePtr make(ruvo::ByteView bytes) {
    const std::int64_t counted = ATOM_OVERHEAD + static_cast<std::int64_t>(bytes.size());
    charge(counted);
    void* memory = bytes.size() <= SMALL_ATOM_BYTES ? pooled_new(pools.atoms, sizeof(InlineAtom) + SMALL_ATOM_BYTES)
                                                    : ::operator new(sizeof(InlineAtom) + bytes.size());
    auto* node = new (memory) InlineAtom(bytes.size());
    if (!bytes.empty()) std::memcpy(node->data(), bytes.data(), bytes.size());
    return NodePtr(node);
  }
  ~InlineAtom() override { meter.live -= ATOM_OVERHEAD + static_cast<std::int64_t>(size_); }
  // The destroying delete knows the size, and so the block's origin.
  static void operator delete(InlineAtom* p, std::destroying_delete_t) {
    const bool small = p->size_ <= SMALL_ATOM_BYTES;
    p->~InlineAtom();
    if (small)
      pooled_delete(pools.atoms, p);
    else
      ::operator delete(p);
  }

  // Blocks of one size serve every atom up to this many bytes.
  static constexpr std::size_t SMALL_ATOM_BYTES = 56;

  bool is_pair() const noexcept override { return false; }
  ruvo::ByteView atom() const noexcept override { return {data(), size_}; }
  const NodePtr& first() const noexcept override { return no_child(); }
  const NodePtr& rest() const noexcept override { return no_child(); }

 private:
  explicit InlineAtom(std::size_t size) noexcept : size_(size) {}
  std::uint8_t* data() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* data() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }
  std::size_t size_;
};

// A view of part of another atom, which it keeps alive.
class SliceAtom final : public Node {
 public:
  SliceAtom(NodePtr source, const std::uint8_t* data, std::size_t size) noexcept
      : source_(std::move(source)), data_(data), size_(size) {}
  ~SliceAtom() override { meter.live -= ATOM_OVERHEAD; }
  bool is_pair() const noexcept override { return false; }
  ruvo::ByteView atom() const noexcept override { return {data_, size_}; }
  const NodePtr& first() const noexcept override { return no_child(); }
  const NodePtr& rest() const noexcept override { return no_child(); }

 private:
  void release_children(std::vector<Node*>& dying) noexcept override { drop_child(source_, dying); }
  NodePtr source_;
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace

void release_list(NodePtr list) noexcept {
  // Pairs of a run's own lists that nothing else holds are taken apart here,
  // child by child, so that freeing a list never hands its elements to the
  // general free's pending list.
  while (list && list->use_count() == 1 && typeid(*list) == typeid(CountedPair)) {
    auto& pair = static_cast<CountedPair&>(*list);
    NodePtr first = pair.take_first();
    NodePtr rest = pair.take_rest();
    list = std::move(rest);
    first.reset();
  }
}

NodePtr counted_pair(NodePtr first, NodePtr rest) {
  charge(PAIR_BYTES);
  return NodePtr(new CountedPair(std::move(first), std::move(rest)));
}

NodePtr counted_atom(ruvo::ByteView bytes) {
  if (bytes.empty()) return nil_node();
  if (bytes.size() == 1) return byte_atom_node(bytes[0]);
  return InlineAtom::make(bytes);
}

NodePtr atom_slice(const NodePtr& source, std::size_t start, std::size_t end) {
  const ruvo::ByteView whole = source->atom();
  if (start == 0 && end == whole.size()) return source;
  if (end - start <= 1) return counted_atom(whole.subspan(start, end - start));
  charge(ATOM_OVERHEAD);
  return NodePtr(new SliceAtom(source, whole.data() + start, end - start));
}

void reserve_memory(std::uint64_t bytes) {
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      static_cast<std::int64_t>(bytes) > meter.limit - meter.live)
    throw MemoryLimitError("memory limit exceeded");
}

MemoryScope::MemoryScope(std::uint64_t ceiling) noexcept : saved_limit_(meter.limit), start_(meter.live) {
  const auto room = static_cast<std::int64_t>(
      std::min<std::uint64_t>(ceiling, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 4)));
  meter.limit = std::min(saved_limit_, start_ + room);
}

MemoryScope::~MemoryScope() { meter.limit = saved_limit_; }

std::int64_t MemoryScope::used() const noexcept { return meter.live - start_; }
std::int64_t MemoryScope::room() const noexcept { return meter.limit - meter.live; }

}  // namespace rlvm
