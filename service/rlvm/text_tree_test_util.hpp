#pragma once
// Trees written as text, for tests: "(1 2 (3 . 4))", "()" for nil, decimal
// integers (their shortest signed atom, so 0 is nil), 0x.. for exact bytes
// (0x0005 keeps its leading zero; "0x" alone is nil), "abc" for the bytes of
// a text, and the form (a . b) for a pair. Not part of the library.

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/casts.hpp"
#include "rlvm/node.hpp"
#include "rlvm/serialize.hpp"
#include "rlvm/sexp.hpp"

namespace rlvm::testing {

class TextTreeReader {
 public:
  explicit TextTreeReader(std::string_view text) : text_(text) {}

  NodePtr read() {
    skip();
    if (pos_ >= text_.size()) throw std::invalid_argument("unexpected end");
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      std::vector<NodePtr> items;
      NodePtr tail = nil_node();
      for (;;) {
        skip();
        if (pos_ >= text_.size()) throw std::invalid_argument("unclosed list");
        if (text_[pos_] == ')') {
          ++pos_;
          break;
        }
        if (text_[pos_] == '.' && pos_ + 1 < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_ + 1]))) {
          ++pos_;
          tail = read();
          skip();
          if (pos_ >= text_.size() || text_[pos_] != ')') throw std::invalid_argument("bad dotted pair");
          ++pos_;
          break;
        }
        items.push_back(read());
      }
      for (auto it = items.rbegin(); it != items.rend(); ++it) tail = make_pair(*it, tail);
      return tail;
    }
    if (c == '"') {
      const std::size_t end = text_.find('"', pos_ + 1);
      const std::string_view s = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return make_atom(ruvo::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    std::size_t end = pos_;
    while (end < text_.size() && !std::isspace(static_cast<unsigned char>(text_[end])) && text_[end] != ')' &&
           text_[end] != '(')
      ++end;
    const std::string token(text_.substr(pos_, end - pos_));
    pos_ = end;
    if (token.rfind("0x", 0) == 0) return make_atom(qvrx_rs::hexstr_to_bytes(token));
    return make_atom(int_to_bytes(mpz_class(token, 10)));
  }

 private:
  void skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  std::string_view text_;
  std::size_t pos_ = 0;
};

inline NodePtr tree(std::string_view text) { return TextTreeReader(text).read(); }
inline std::string hex_of(const NodePtr& node) { return to_hex(sexp_to_bytes(node)); }

}  // namespace rlvm::testing
