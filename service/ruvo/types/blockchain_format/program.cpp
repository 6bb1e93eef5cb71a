/*
 * Implements conversions, path access, replacement, hashing, currying and runs over immutable
 * trees of shared nodes. Hex and JSON text go through fromhex into from_bytes, so the check for
 * trailing bytes covers them too. Operations that change a tree build new pairs and reuse the
 * nodes they leave alone. uncurry takes apart the shape that curry writes and hands back other
 * programs whole.
 */
#include "ruvo/types/blockchain_format/program.hpp"

#include <memory>
#include <optional>
#include <set>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/path_text.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/tree_hash.hpp"

namespace ruvo::types::blockchain_format {

using rlvm::Castable;
using rlvm::NodePtr;

Program Program::parse(qvrx_rs::ByteReader& f) { return Program(rlvm::sexp_from_stream(f)); }

void Program::stream(qvrx_rs::ByteWriter& f) const { rlvm::sexp_to_stream(node_, f); }

Program Program::from_bytes(ruvo::ByteView blob) {
  // Atoms of the tree may refer to this copy, so it is held by shared_ptr and can outlive both
  // blob and this call.
  auto shared = std::make_shared<const ruvo::Bytes>(blob.begin(), blob.end());
  std::size_t consumed = 0;
  NodePtr root = rlvm::sexp_from_shared_bytes(shared, &consumed);
  if (consumed != blob.size())
    throw ruvo::ValueError("unexpected bytes after the program: " + std::to_string(blob.size() - consumed));
  return Program(std::move(root));
}

std::pair<mpz_class, Program> Program::_run(std::uint64_t max_cost, std::uint32_t flags,
                                            const rlvm::Castable& args) const {
  // The runner takes the trees as they are: the same result as handing it
  // both serialised, without writing and reading them again.
  const Program env = Program::to(args);
  rlvm::RunnerResult r = rlvm::run_ruvo_tree(node_, env.node(), max_cost, flags);
  return {std::move(r.cost), Program(std::move(r.value))};
}

Program Program::fromhex(std::string_view hexstr) { return from_bytes(qvrx_rs::hexstr_to_bytes(hexstr)); }

Program Program::from_json_dict(std::string_view json_text) { return fromhex(json_text); }

std::string Program::to_json_dict() const { return "0x" + str(); }

Program Program::at(std::string_view position) const {
  // Each letter moves v one step down: in (1 2), "r" gives (2) and "rf" gives 2. An empty path
  // returns the whole tree.
  Program v = *this;
  for (std::size_t i = 0; i < position.size(); ++i) {
    const char c = position[i];
    const char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == 'f') {
      v = v.first();
    } else if (lower == 'r') {
      v = v.rest();
    } else {
      rlvm::throw_illegal_path_character(position, i);
    }
  }
  return v;
}

namespace {

using PathList = std::vector<std::pair<std::string_view, const Castable*>>;

// The walk keeps its own stack of frames, one per pair on the way down, so a
// path of any length costs heap, never the thread's stack. Checks run level
// by level as the recursive form would: an empty path, then the letters,
// then the atom, and the first child's paths before the rest's.
NodePtr sexp_replace(const NodePtr& sexp, const PathList& paths) {
  // paths holds the replacements still due below node, with the letters already walked cut off.
  // Those going to the rest child wait in rest_paths while the first child is built, and new_first
  // then keeps that result until the pair can be made.
  struct Frame {
    NodePtr node;
    PathList paths;
    PathList rest_paths;
    bool first_done = false;
    NodePtr new_first;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{sexp, paths, {}, false, {}});
  // A finished subtree on its way up to the parent frame; empty while the walk goes down.
  std::optional<NodePtr> done;
  for (;;) {
    Frame& frame = stack.back();
    if (done) {
      if (!frame.first_done) {
        frame.first_done = true;
        frame.new_first = std::move(*done);
        done.reset();
        // push_back may move the frames, so the child is made from frame beforehand and the
        // reference is not used again in this round.
        Frame child{frame.node->rest(), std::move(frame.rest_paths), {}, false, {}};
        stack.push_back(std::move(child));
        continue;
      }
      NodePtr pair = rlvm::make_pair(std::move(frame.new_first), std::move(*done));
      stack.pop_back();
      if (stack.empty()) return pair;
      done = std::move(pair);
      continue;
    }
    std::optional<NodePtr> result;
    if (frame.paths.empty()) {
      result = frame.node;
    } else {
      for (const auto& [path, value] : frame.paths) {
        if (!path.empty()) continue;
        // An empty path replaces this whole node, so no other path may reach it: "f" and "fr"
        // arrive at the first child as "" and "r" and clash.
        if (frame.paths.size() > 1) throw ruvo::ValueError("conflicting paths");
        result = rlvm::to_sexp_type(*value);
      }
    }
    if (result) {
      stack.pop_back();
      if (stack.empty()) return std::move(*result);
      done = std::move(result);
      continue;
    }
    PathList firsts;
    // The paths are all non-empty from here on, so path[0] exists. For (1 2) with "rf" set to 9,
    // firsts stays empty and the 1 is kept; the rest child gets "f", and the result is (1 9).
    for (const auto& [path, value] : frame.paths) {
      if (path[0] == 'f') {
        firsts.emplace_back(path.substr(1), value);
      } else if (path[0] == 'r') {
        frame.rest_paths.emplace_back(path.substr(1), value);
      } else {
        throw ruvo::ValueError(std::string("bad path containing ") + path[0] + ": must only contain `f` and `r`");
      }
    }
    if (!frame.node->is_pair()) throw ruvo::ValueError("path into atom");
    Frame child{frame.node->first(), std::move(firsts), {}, false, {}};
    stack.push_back(std::move(child));
  }
}

bool is_atom_bytes(const NodePtr& node, std::uint8_t byte) {
  return node->is_atom() && node->atom().size() == 1 && node->atom()[0] == byte;
}

// The three items of a proper three-item list, or false.
bool three_items(const NodePtr& list, NodePtr out[3]) {
  NodePtr at = list;
  for (int i = 0; i < 3; ++i) {
    if (!at->is_pair()) return false;
    out[i] = at->first();
    at = at->rest();
  }
  return at->nullp();
}

}  // namespace

Program Program::replace(const std::vector<std::pair<std::string, Castable>>& paths) const {
  PathList list;
  list.reserve(paths.size());
  // The list borrows the path text and the values from paths, which lives through the call.
  for (const auto& [path, value] : paths) list.emplace_back(path, &value);
  return Program(sexp_replace(node_, list));
}

qvrx_rs::bytes32 _tree_hash(const NodePtr& node, const std::vector<qvrx_rs::bytes32>& precalculated) {
  std::set<rlvm::TreeHash> set;
  for (const auto& h : precalculated) set.insert(h.array());
  return qvrx_rs::bytes32(rlvm::sha256_treehash(node, set));
}

qvrx_rs::bytes32 Program::get_tree_hash() const { return qvrx_rs::bytes32(rlvm::sha256_treehash(node_)); }

qvrx_rs::bytes32 Program::get_tree_hash_precalc(const std::vector<qvrx_rs::bytes32>& hashes) const {
  return _tree_hash(node_, hashes);
}

Program Program::curry(const std::vector<Castable>& args) const {
  NodePtr env = rlvm::byte_atom_node(1);
  // Going backwards nests the first argument outermost. For a program P and the argument 5 the
  // result is (2 (1 . P) (4 (1 . 5) 1)); with no arguments it is (2 (1 . P) 1).
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    NodePtr quoted = rlvm::make_pair(rlvm::byte_atom_node(1), rlvm::to_sexp_type(*it));
    env = rlvm::to_sexp_type(rlvm::list({4, quoted, env}));
  }
  NodePtr quoted_mod = rlvm::make_pair(rlvm::byte_atom_node(1), node_);
  return Program(rlvm::to_sexp_type(rlvm::list({2, quoted_mod, env})));
}

std::pair<Program, Program> Program::uncurry() const {
  // The answer for each mismatch below, so a chain that breaks off after several good arguments
  // yields no partial result.
  const std::pair<Program, Program> not_curried(*this, Program(rlvm::nil_node()));
  NodePtr items[3];
  if (!three_items(node_, items) || !is_atom_bytes(items[0], 2)) return not_curried;
  const NodePtr& quoted = items[1];
  if (!quoted->is_pair() || !is_atom_bytes(quoted->first(), 1)) return not_curried;
  NodePtr mod = quoted->rest();
  std::vector<NodePtr> args;
  NodePtr env = items[2];
  while (env->is_pair()) {
    NodePtr step[3];
    if (!three_items(env, step) || !is_atom_bytes(step[0], 4)) return not_curried;
    if (!step[1]->is_pair() || !is_atom_bytes(step[1]->first(), 1)) return not_curried;
    args.push_back(step[1]->rest());
    env = step[2];
  }
  if (!is_atom_bytes(env, 1)) return not_curried;
  NodePtr list = rlvm::nil_node();
  // Prepending from the last argument keeps their order: 5 then 6 becomes (5 6).
  for (auto it = args.rbegin(); it != args.rend(); ++it) list = rlvm::make_pair(*it, std::move(list));
  return {Program(std::move(mod)), Program(std::move(list))};
}

ruvo::ByteView Program::as_atom() const {
  if (node_->is_pair()) throw ruvo::ValueError("expected atom");
  // The view does not own the bytes; they belong to the tree.
  return node_->atom();
}

mpz_class Program::as_int() const { return rlvm::int_from_bytes(as_atom()); }

const Program& NIL() {
  // Initialised once, on the first call, even when threads arrive together.
  static const Program nil = Program::from_bytes(ruvo::Bytes{0x80});
  return nil;
}

}  // namespace ruvo::types::blockchain_format
