#include "rlvm/castable.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/casts.hpp"

namespace rlvm {

Castable Castable::list(std::vector<Castable> items) {
  Castable out;
  out.kind_ = Kind::list;
  out.items_ = std::move(items);
  return out;
}

Castable Castable::tuple(std::vector<Castable> items) {
  Castable out;
  out.kind_ = Kind::tuple;
  out.items_ = std::move(items);
  return out;
}

Castable::Castable(const Castable&) = default;
Castable& Castable::operator=(const Castable&) = default;
Castable::Castable(Castable&&) noexcept = default;
Castable& Castable::operator=(Castable&&) noexcept = default;

Castable::~Castable() {
  if (items_.empty()) return;
  // Nested values are taken apart level by level here, so that their own
  // destructors find no items and a very deep value frees without recursion.
  std::vector<Castable> pending = std::move(items_);
  while (!pending.empty()) {
    Castable last = std::move(pending.back());
    pending.pop_back();
    for (Castable& item : last.items_) pending.push_back(std::move(item));
    last.items_.clear();
  }
}

bool operator==(const Castable& a, const Castable& b) {
  std::vector<std::pair<const Castable*, const Castable*>> todo{{&a, &b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Castable::Kind::none: break;
      case Castable::Kind::node: if (x->node_ != y->node_) return false; break;
      case Castable::Kind::bytes: if (x->bytes_ != y->bytes_) return false; break;
      case Castable::Kind::text: if (x->text_ != y->text_) return false; break;
      case Castable::Kind::integer: if (x->integer_ != y->integer_) return false; break;
      case Castable::Kind::floating: if (x->floating_ != y->floating_) return false; break;
      case Castable::Kind::list:
      case Castable::Kind::tuple:
        if (x->items_.size() != y->items_.size()) return false;
        for (std::size_t i = 0; i < x->items_.size(); ++i) todo.emplace_back(&x->items_[i], &y->items_[i]);
        break;
    }
  }
  return true;
}

namespace {
// Bounded so that a message never holds a huge value.
constexpr std::size_t MAX_SHOWN_BYTES = 64;

std::string shown_bytes(const ruvo::Bytes& bytes) {
  if (bytes.size() <= MAX_SHOWN_BYTES) return qvrx_rs::bytes_literal(bytes);
  return qvrx_rs::bytes_literal(ruvo::ByteView(bytes).first(MAX_SHOWN_BYTES)) + "... (" +
         std::to_string(bytes.size()) + " bytes)";
}

std::string float_repr(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  // The shortest text that reads back as the same value.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) {
      s = buf;
      break;
    }
  }
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string Castable::repr() const {
  switch (kind_) {
    case Kind::none: return "None";
    case Kind::node: return "<node>";
    case Kind::bytes: return shown_bytes(bytes_);
    case Kind::text: return "'" + (text_.size() > MAX_SHOWN_BYTES ? text_.substr(0, MAX_SHOWN_BYTES) + "..." : text_) + "'";
    case Kind::integer: return integer_.get_str();
    case Kind::floating: return float_repr(floating_);
    case Kind::list:
    case Kind::tuple: {
      std::string out = kind_ == Kind::list ? "[" : "(";
      const std::size_t shown = std::min<std::size_t>(items_.size(), 8);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i) out += ", ";
        // Nested items are shown by kind only: a repr must stay short.
        const Castable& item = items_[i];
        out += (item.kind_ == Kind::list || item.kind_ == Kind::tuple) ? (item.kind_ == Kind::list ? "[...]" : "(...)")
                                                                       : item.repr();
      }
      if (items_.size() > shown) out += ", ...";
      out += kind_ == Kind::list ? "]" : ")";
      return out;
    }
  }
  return "?";
}

ruvo::Bytes convert_atom_to_bytes(const Castable& v) {
  switch (v.kind()) {
    case Castable::Kind::bytes: return v.bytes();
    case Castable::Kind::text: return ruvo::Bytes(v.text().begin(), v.text().end());
    case Castable::Kind::integer: return int_to_bytes(v.integer());
    case Castable::Kind::none: return {};
    case Castable::Kind::list:
      if (v.items().empty()) return {};
      break;
    default: break;
  }
  const char* type = v.kind() == Castable::Kind::floating ? "float"
                     : v.kind() == Castable::Kind::list   ? "list"
                     : v.kind() == Castable::Kind::tuple  ? "tuple"
                                                          : "node";
  throw ruvo::ValueError(std::string("can't cast ") + type + " (" + v.repr() + ") to bytes");
}

NodePtr to_sexp_type(const Castable& value) {
  // Post-order walk: a tuple's first item is converted before its rest, a
  // list's items from the last to the first, each inner value wholly before
  // the next; the first failure met in that order is the one reported.
  struct Frame {
    const Castable* value;
    std::size_t done;  // children converted so far
  };
  std::vector<Frame> todo{{&value, 0}};
  std::vector<NodePtr> results;
  while (!todo.empty()) {
    Frame& frame = todo.back();
    const Castable& v = *frame.value;
    if (v.kind() == Castable::Kind::node) {
      results.push_back(v.node());
      todo.pop_back();
      continue;
    }
    if (v.kind() == Castable::Kind::tuple) {
      if (v.items().size() != 2)
        throw ruvo::ValueError("can't cast tuple of size " + std::to_string(v.items().size()));
      if (frame.done < 2) {
        const Castable* child = &v.items()[frame.done++];
        todo.push_back({child, 0});
        continue;
      }
      NodePtr rest = std::move(results.back());
      results.pop_back();
      results.back() = make_pair(std::move(results.back()), std::move(rest));
      todo.pop_back();
      continue;
    }
    if (v.kind() == Castable::Kind::list) {
      const std::size_t n = v.items().size();
      if (frame.done < n) {
        const Castable* child = &v.items()[n - 1 - frame.done++];
        todo.push_back({child, 0});
        continue;
      }
      // The last item was converted first, so it lies deepest: the chain is
      // built from there, each item put in front of the chain so far.
      NodePtr chain = nil_node();
      const std::size_t base = results.size() - n;
      for (std::size_t i = 0; i < n; ++i) chain = make_pair(std::move(results[base + i]), std::move(chain));
      results.resize(base);
      results.push_back(std::move(chain));
      todo.pop_back();
      continue;
    }
    results.push_back(make_atom(convert_atom_to_bytes(v)));
    todo.pop_back();
  }
  return std::move(results.back());
}

Castable as_native(const NodePtr& tree) {
  // A pair opens its chain of rests at once: a nil-terminated chain reads as
  // one flat list (built in place, not by copying at each pair), any other
  // chain as nested two-item tuples ending in the last atom's bytes.
  struct Frame {
    std::vector<const Node*> firsts;
    const Node* terminal;
    std::size_t done;
  };
  auto open = [](const Node* node) {
    Frame frame{{}, nullptr, 0};
    while (node->is_pair()) {
      frame.firsts.push_back(node->first().get());
      node = node->rest().get();
    }
    frame.terminal = node;
    return frame;
  };
  if (tree->is_atom()) return Castable(tree->atom());
  std::vector<Frame> todo;
  todo.push_back(open(tree.get()));
  std::vector<Castable> results;
  while (!todo.empty()) {
    Frame& frame = todo.back();
    if (frame.done < frame.firsts.size()) {
      const Node* child = frame.firsts[frame.done++];
      if (child->is_atom()) {
        results.emplace_back(child->atom());
      } else {
        todo.push_back(open(child));
      }
      continue;
    }
    const std::size_t n = frame.firsts.size();
    const std::size_t base = results.size() - n;
    Castable out;
    if (frame.terminal->nullp()) {
      std::vector<Castable> items;
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) items.push_back(std::move(results[base + i]));
      out = Castable::list(std::move(items));
    } else {
      out = Castable(frame.terminal->atom());
      for (std::size_t i = n; i-- > 0;) out = tuple(std::move(results[base + i]), std::move(out));
    }
    results.resize(base);
    results.push_back(std::move(out));
    todo.pop_back();
  }
  return std::move(results.back());
}

}  // namespace rlvm
