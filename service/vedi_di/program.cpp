/*
 * Implements Program as a handle to a ProgramNode, which either owns its atom or children or
 * stands for a node of another kind. Deserialised blobs are wrapped lazily, so child programs
 * appear as they are visited, while parse and the casts build program nodes directly. Serialised
 * bytes and tree hashes are cached on the node, and bytes() and tree_hash() work on the wrapped
 * node when there is one. Running, comparing and printing build on those two. The caches are
 * filled through atomics, so several threads may share a node.
 */
#include "vedi_di/program.hpp"

#include <atomic>
#include <typeinfo>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/eval_error.hpp"
#include "rlvm/ruvo_runner.hpp"
#include "vedi_di/at.hpp"
#include "vedi_di/casts.hpp"
#include "vedi_di/once_hash.hpp"
#include "vedi_di/rlvm_tree.hpp"
#include "vedi_di/ruvo_dialect.hpp"
#include "vedi_di/ser.hpp"

namespace vedi_di {

namespace {

// The node of a program. It stands for `unwrapped_` (null: for itself); its
// atom is its own copy or a slice of the wrapped node's; its children as the
// wrapped node gives them are left_ / right_, wrapped into program nodes on
// first use. Caches fill once each; a hash or serialised form the wrapped
// node offers is used as the program's own.
class ProgramNode final : public rlvm::Node {
 public:
  // A program's own atom.
  explicit ProgramNode(ruvo::ByteView atom) : own_atom_(atom.begin(), atom.end()), atom_(own_atom_) {}
  // A program's own pair.
  ProgramNode(rlvm::NodePtr left, rlvm::NodePtr right) noexcept
      : is_pair_(true),
        children_are_programs_(is_program(*left) && is_program(*right)),
        left_(std::move(left)),
        right_(std::move(right)) {}
  // A program over another kind of node.
  explicit ProgramNode(const rlvm::NodePtr& wrapped) noexcept : unwrapped_(wrapped) {
    // The children are kept as the wrapped node gives them, and children() turns them into
    // programs on first use; wrapping them here would walk the whole tree at once.
    if (wrapped->is_pair()) {
      is_pair_ = true;
      left_ = wrapped->first();
      right_ = wrapped->rest();
    } else {
      // A view into the wrapped node's bytes, not a copy; unwrapped_ keeps that node, and so the
      // bytes, alive.
      atom_ = wrapped->atom();
    }
    taken_serialisation_ = wrapped->cached_serialisation();
    if (const TreeHash* h = wrapped->cached_tree_hash()) hash_.store(*h);
  }
  ~ProgramNode() override {
    // Deleting null does nothing, so this is right whether the children were never made or
    // release_children has taken them already.
    delete children_.load(std::memory_order_acquire);
    delete own_serialisation_.load(std::memory_order_acquire);
  }

  bool is_pair() const noexcept override { return is_pair_; }
  ruvo::ByteView atom() const noexcept override { return atom_; }
  // Children that are program nodes already (every node of a tree built by
  // casts or read by parse) are handed out as they are, with nothing to make.
  const rlvm::NodePtr& first() const noexcept override { return children_are_programs_ ? left_ : children().first; }
  const rlvm::NodePtr& rest() const noexcept override { return children_are_programs_ ? right_ : children().rest; }

  // The exact type comparison is enough because the class is final; wrap_node relies on it to tell
  // which nodes need wrapping.
  static bool is_program(const rlvm::Node& node) noexcept { return typeid(node) == typeid(ProgramNode); }

  std::optional<ruvo::ByteView> cached_serialisation() const noexcept override {
    if (taken_serialisation_) return taken_serialisation_;
    if (const ruvo::Bytes* own = own_serialisation_.load(std::memory_order_acquire)) return ruvo::ByteView(*own);
    // Asked again on each call, because the wrapped node may have gained its form after this
    // program was made.
    if (unwrapped_) return unwrapped_->cached_serialisation();
    return std::nullopt;
  }
  const TreeHash* cached_tree_hash() const noexcept override {
    if (const TreeHash* own = hash_.get()) return own;
    if (unwrapped_) return unwrapped_->cached_tree_hash();
    return nullptr;
  }
  // Answers true even when another thread's hash was kept first: both are hashes of the same tree,
  // so the slot holds the right value either way.
  bool store_tree_hash(const TreeHash& hash) const noexcept override {
    hash_.store(hash);
    return true;
  }

  // Publishes `bytes` as the serialised form unless one is there; answers
  // the one that stays.
  ruvo::ByteView publish_serialisation(ruvo::Bytes bytes) const {
    auto* mine = new ruvo::Bytes(std::move(bytes));
    const ruvo::Bytes* expected = nullptr;
    // When the exchange fails, expected is set to the pointer already published. The loser deletes
    // its own copy and returns the winner's, so views handed out earlier stay valid for the node's
    // life.
    if (own_serialisation_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
      return *mine;
    delete mine;
    return *expected;
  }

  // The node this program stands for (itself, or the node it wraps).
  const rlvm::NodePtr& storage_node(const rlvm::NodePtr& self) const noexcept { return unwrapped_ ? unwrapped_ : self; }

 private:
  struct Children {
    rlvm::NodePtr first;
    rlvm::NodePtr rest;
  };

  const Children& children() const noexcept;
  // Hands over every link this node holds, including the programs made by children(), which head
  // chains of their own. A link left out would be freed by nested destructors, and on a very deep
  // tree that exhausts the call stack.
  void release_children(std::vector<Node*>& dying) noexcept override {
    drop_child(unwrapped_, dying);
    drop_child(left_, dying);
    drop_child(right_, dying);
    if (Children* made = children_.exchange(nullptr, std::memory_order_acq_rel)) {
      drop_child(made->first, dying);
      drop_child(made->rest, dying);
      delete made;
    }
  }

  bool is_pair_ = false;
  // Set only by the pair constructor, when both children are programs; a wrapping node leaves it
  // false and goes through children().
  bool children_are_programs_ = false;
  // Must stay declared before atom_: members are initialised in declaration order, and the atom
  // constructor makes atom_ a view of this copy.
  ruvo::Bytes own_atom_;
  ruvo::ByteView atom_;
  rlvm::NodePtr unwrapped_;
  rlvm::NodePtr left_;
  rlvm::NodePtr right_;
  std::optional<ruvo::ByteView> taken_serialisation_;
  // Null until the first visit to a child, then one published pair that stays until the node is
  // released.
  mutable std::atomic<Children*> children_{nullptr};
  mutable std::atomic<const ruvo::Bytes*> own_serialisation_{nullptr};
  OnceHash hash_;
};

// Wrapping a program again gives the same node, so wrappers do not pile up and object identity
// survives.
rlvm::NodePtr wrap_node(const rlvm::NodePtr& v) {
  if (ProgramNode::is_program(*v)) return v;
  return rlvm::NodePtr(new ProgramNode(v));
}

const ProgramNode::Children& ProgramNode::children() const noexcept {
  if (Children* made = children_.load(std::memory_order_acquire)) return *made;
  // A pair of one node twice gets one program for both: wrapping each apart
  // would double the programs at every level of a result that conses a
  // value with itself.
  rlvm::NodePtr first = wrap_node(left_);
  rlvm::NodePtr rest = right_ == left_ ? first : wrap_node(right_);
  auto* mine = new Children{std::move(first), std::move(rest)};
  Children* expected = nullptr;
  // Release on success makes the finished Children visible to a thread that loads the pointer with
  // acquire.
  if (children_.compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire))
    return *mine;
  delete mine;  // another thread published the same children first
  return *expected;
}

// The cast is unchecked: the node must be a ProgramNode, as the nodes made by wrap_node and the
// two makers are.
const ProgramNode& impl(const rlvm::NodePtr& node) noexcept { return static_cast<const ProgramNode&>(*node); }

rlvm::NodePtr make_atom_node(ruvo::ByteView v) { return rlvm::NodePtr(new ProgramNode(v)); }
rlvm::NodePtr make_pair_node(rlvm::NodePtr left, rlvm::NodePtr right) {
  return rlvm::NodePtr(new ProgramNode(std::move(left), std::move(right)));
}

const AtomMaker& atom_maker() {
  static const AtomMaker maker = make_atom_node;
  return maker;
}
const PairMaker& pair_maker() {
  static const PairMaker maker = make_pair_node;
  return maker;
}

std::atomic<std::uint64_t> unsafe_max_cost{0};
// Kept apart from the cost so that a limit of 0 can be told from no limit set.
std::atomic<bool> unsafe_max_cost_set{false};

}  // namespace

Program::Program() : node_(make_atom_node({})) {}

Program Program::parse(qvrx_rs::ByteReader& f) { return Program(sexp_from_stream(f, pair_maker(), atom_maker())); }

void Program::stream(qvrx_rs::ByteWriter& f) const { vedi_di::sexp_to_stream(node_, f); }

Program Program::from_bytes(ruvo::ByteView blob, bool calculate_tree_hash) {
  return from_bytes_with_cursor(blob, 0, calculate_tree_hash).first;
}

std::pair<Program, std::size_t> Program::from_bytes_with_cursor(ruvo::ByteView blob, std::size_t cursor,
                                                                bool calculate_tree_hash) {
  // Tested before subspan, whose start must lie within the blob. A cursor equal to the size is
  // refused too, as no node can begin there.
  if (cursor >= blob.size()) throw ruvo::ValueError("bad encoding");
  const rlvm::NodePtr root = RLVMTree::from_bytes(blob.subspan(cursor), calculate_tree_hash);
  const std::size_t length = static_cast<const RLVMTree&>(*root).serialisation().size();
  // The length is that of the root's own serialisation, so the returned cursor is where a
  // following tree would start: in 01ff0180 from cursor 1, the tree takes 3 bytes and the result
  // is 4.
  return {wrap(root), cursor + length};
}

Program Program::fromhex(std::string_view hexstr) { return from_bytes(qvrx_rs::bytes_fromhex(hexstr), true); }

// The view points into storage held by the node or the node it wraps, so it must not outlive the
// program; to_bytes gives an independent copy.
ruvo::ByteView Program::bytes() const {
  const ProgramNode& self = impl(node_);
  if (auto cached = self.cached_serialisation()) return *cached;
  // The node this program stands for has the same form, and walking it wraps
  // nothing.
  return self.publish_serialisation(vedi_di::sexp_to_bytes(self.storage_node(node_)));
}

ruvo::Bytes Program::to_bytes() const {
  const ruvo::ByteView b = bytes();
  return ruvo::Bytes(b.begin(), b.end());
}

mpz_class Program::int_from_bytes(ruvo::ByteView b) { return vedi_di::int_from_bytes(b); }
ruvo::Bytes Program::int_to_bytes(const mpz_class& i) { return vedi_di::int_to_bytes(i); }

Program Program::to(const rlvm::Castable& v) {
  // A value that is a node already is wrapped as it stands; other values are built with the
  // makers, so their nodes are programs from the start.
  if (is_rlvm_storage(v)) return wrap(v.node());
  return wrap(to_rlvm_object(v, atom_maker(), pair_maker()));
}

Program Program::wrap(const rlvm::NodePtr& v) { return Program(wrap_node(v)); }
Program Program::new_atom(ruvo::ByteView v) { return Program(make_atom_node(v)); }
Program Program::new_pair(rlvm::NodePtr left, rlvm::NodePtr right) {
  return Program(make_pair_node(std::move(left), std::move(right)));
}

const Program& Program::null() {
  // Leaked on purpose: other static values may hold them until the process
  // ends.
  static const Program* nil = new Program(fromhex("80"));
  return *nil;
}

const Program& Program::one() {
  static const Program* one_program = new Program(fromhex("01"));
  return *one_program;
}

std::optional<ruvo::ByteView> Program::atom() const noexcept {
  if (node_->is_pair()) return std::nullopt;
  return node_->atom();
}

std::optional<std::pair<Program, Program>> Program::pair() const {
  if (!node_->is_pair()) return std::nullopt;
  return std::pair(Program(node_->first()), Program(node_->rest()));
}

std::optional<Program> Program::first() const {
  if (!node_->is_pair()) return std::nullopt;
  return Program(node_->first());
}

std::optional<Program> Program::rest() const {
  if (!node_->is_pair()) return std::nullopt;
  return Program(node_->rest());
}

bool Program::listp() const noexcept { return node_->is_pair(); }
bool Program::nullp() const noexcept { return node_->nullp(); }

// Counts pairs along the rests and does not look at what ends them: an atom gives 0, and both (1)
// and (1 . 2) give 1. Raw pointers suffice, as the root keeps the chain alive.
std::size_t Program::list_len() const noexcept {
  std::size_t count = 0;
  for (const rlvm::Node* at = node_.get(); at->is_pair(); at = at->rest().get()) ++count;
  return count;
}

std::optional<Program> Program::at(std::string_view position) const {
  const rlvm::NodePtr reached = vedi_di::at(node_, position);
  if (!reached) return std::nullopt;
  return Program(reached);  // a program's children are program nodes
}

std::vector<std::optional<Program>> Program::at_many(const std::vector<std::string_view>& positions) const {
  std::vector<std::optional<Program>> out;
  out.reserve(positions.size());
  for (std::string_view p : positions) out.push_back(at(p));
  return out;
}

Program Program::replace(PathValues paths) const { return to(vedi_di::replace(node_, std::move(paths))); }

TreeHash Program::tree_hash() const {
  const ProgramNode& self = impl(node_);
  if (const TreeHash* cached = self.cached_tree_hash()) return *cached;
  // Hashing the wrapped node avoids making a program for each node visited. Two threads may both
  // get here; they compute the same hash and the first store stays.
  const TreeHash h = sha256_treehash(self.storage_node(node_));
  self.store_tree_hash(h);
  return h;
}

std::optional<mpz_class> Program::as_int() const {
  if (node_->is_pair()) return std::nullopt;
  return vedi_di::int_from_bytes(node_->atom());
}

mpz_class Program::to_int() const {
  auto v = as_int();
  if (!v) throw ruvo::ValueError("can't cast pair to int");
  return std::move(*v);
}

// Program and environment go to the runner in serialised form, and its value comes back wrapped.
// The runner's EvalError is rethrown as this layer's, with the failing value wrapped as a program
// node; other exceptions pass through unchanged.
std::pair<mpz_class, Program> Program::run_with_cost(const rlvm::Castable& args, std::uint64_t max_cost,
                                                     std::uint32_t flags) const {
  const ruvo::ByteView program = bytes();
  // Held in a named variable because env.bytes() is a view that must last through the run.
  const Program env = to(args);
  try {
    rlvm::RunnerResult result = rlvm::run_ruvo_program(program, env.bytes(), max_cost, flags);
    return {std::move(result.cost), wrap(result.value)};
  } catch (const rlvm::EvalError& e) {
    throw EvalError(e.what(), wrap(e.sexp()).node());
  }
}

Program Program::run(const rlvm::Castable& args) const {
  // Without a limit set beforehand run refuses to start; with one it passes flags 0 and drops the
  // cost.
  const auto max_cost = run_unsafe_max_cost();
  if (!max_cost) throw ruvo::ValueError("please call `set_run_unsafe_max_cost` before using `run`");
  return run_with_cost(args, *max_cost, 0).second;
}

void Program::set_run_unsafe_max_cost(std::uint64_t new_max_cost) noexcept {
  unsafe_max_cost.store(new_max_cost, std::memory_order_relaxed);
  // The flag goes last, with release: a reader that sees it set through acquire also sees the
  // cost. In the other order it could read the initial 0 as the limit.
  unsafe_max_cost_set.store(true, std::memory_order_release);
}

std::optional<std::uint64_t> Program::run_unsafe_max_cost() noexcept {
  if (!unsafe_max_cost_set.load(std::memory_order_acquire)) return std::nullopt;
  return unsafe_max_cost.load(std::memory_order_relaxed);
}

const CurryTreehasher& Program::curry_treehasher() {
  static const CurryTreehasher hasher(RUVO_DIALECT());
  return hasher;
}

Program Program::curry(std::vector<rlvm::Castable> args) const {
  return to(curry_treehasher().curry(node_, std::move(args)));
}

// A curried program without arguments gives an empty list, while a tree in another form gives no
// list and the program itself as the module.
std::pair<Program, std::optional<std::vector<Program>>> Program::uncurry() const {
  auto [mod, args] = curry_treehasher().uncurry(node_);
  std::optional<std::vector<Program>> programs;
  if (args) {
    programs.emplace();
    programs->reserve(args->size());
    for (const rlvm::NodePtr& a : *args) programs->push_back(wrap(a));
  }
  return {wrap(mod), std::move(programs)};
}

// Takes the arguments' tree hashes, not their values, and gives the hash that curry's result would
// have without building it. A hash that is not 32 bytes long raises ValueError.
TreeHash Program::curry_hash(const std::vector<ruvo::ByteView>& args) const {
  const TreeHash mod_hash = tree_hash();
  const TreeHash quoted = curry_treehasher().calculate_hash_of_quoted_mod_hash(mod_hash);
  return curry_treehasher().curry_and_treehash(quoted, args);
}

std::string Program::str() const {
  // Only the bytes shown are turned into hex, whatever the program's size.
  const ruvo::ByteView b = bytes();
  // The limit is 35 + 3, so the two ends never overlap: 38 bytes print whole as 76 digits, and 39
  // print as 70 digits, the dots and 6 digits, leaving out one byte.
  if (b.size() <= 38) return qvrx_rs::bytes_to_hex(b);
  return qvrx_rs::bytes_to_hex(b.first(35)) + "..." + qvrx_rs::bytes_to_hex(b.last(3));
}

std::string Program::repr() const { return std::string(NAME) + "(" + str() + ")"; }

bool operator==(const Program& a, const Program& b) {
  // Identity is tried first because it spares the hashing; otherwise equal tree hashes count as
  // equal trees, however each was built.
  return a.is_same_object(b) || a.tree_hash() == b.tree_hash();
}

bool operator==(const Program& a, const rlvm::Castable& b) {
  std::optional<Program> other;
  try {
    other = Program::to(b);
  } catch (const ruvo::ValueError&) {
    return false;
  }
  return a.tree_hash() == other->tree_hash();
}

}  // namespace vedi_di
