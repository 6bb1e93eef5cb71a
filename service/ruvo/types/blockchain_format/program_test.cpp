/*
 * Checks that program trees survive their binary, hex and JSON forms, and that path lookup,
 * replacement, currying and tree hashing give the expected trees or the exact error text. Trees
 * are compared by content; where sharing matters, node() is compared instead, which tells the same
 * node from an equal one. Failures are turned into text by error_of so that the message itself can
 * be compared. The last test turns to the serialised form, whose equality depends on the bytes it
 * was given.
 */
#include "ruvo/types/blockchain_format/program.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/types/blockchain_format/serialized_program.hpp"
#include "ruvo/types/blockchain_format/tree_hash.hpp"
#include "vedi_di/program.hpp"
#include "support/thrown_text.hpp"

namespace ruvo::types::blockchain_format {
namespace {

using rlvm::Castable;
using rlvm::list;
using rlvm::tuple;

template <class F>
std::string error_of(F&& f) {
  return quorvex::test::thrown_text<std::exception>(f, "(no error)");
}

TEST(Program, Nil) {
  EXPECT_EQ(NIL().str(), "80");
  EXPECT_EQ(NIL().to_json_dict(), "0x80");
  EXPECT_EQ(NIL().as_int(), 0);
  EXPECT_EQ(NIL().get_tree_hash().hex(), "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
  for (const char* text : {"80", "0x80", "0X80"}) EXPECT_TRUE(Program::fromhex(text).nullp()) << text;
}

TEST(Program, BinaryHexAndJsonForms) {
  const Program value = Program::to(list({10, "abc", tuple(1, 2), list({})}));
  EXPECT_EQ(Program::from_bytes(value.to_bytes()), value);
  EXPECT_EQ(Program::fromhex(value.str()), value);
  EXPECT_EQ(Program::from_json_dict(value.to_json_dict()), value);
  EXPECT_EQ(value.deepcopy(), value);
  EXPECT_NE(value.deepcopy().node(), value.node());
  qvrx_rs::ByteWriter out;
  value.stream(out);
  // A stray byte after the program shows that parse stops at the end of the tree and leaves the
  // rest in the reader.
  out.write_byte(0x99);
  qvrx_rs::ByteReader in(out.data());
  EXPECT_EQ(Program::parse(in), value);
  EXPECT_EQ(in.remaining_size(), 1u);
}

TEST(Program, FromBytesRefusesMalformedAndTrailingBytes) {
  EXPECT_EQ(error_of([] { Program::fromhex("ff0180" "00"); }), "unexpected bytes after the program: 1");
  EXPECT_EQ(error_of([] { Program::fromhex("ff01"); }), "bad encoding");
  // The prefix fb ff ff ff ff announces an atom of 0x3ffffffff bytes, and none follow.
  EXPECT_EQ(error_of([] { Program::fromhex("fbffffffff"); }), "bad encoding");
  EXPECT_EQ(error_of([] { Program::fromhex("zz"); }).empty(), false);
  // A longer prefix than needed reads as the same tree.
  EXPECT_EQ(Program::fromhex("c00101"), Program::fromhex("8101"));
}

TEST(Program, AtFollowsPaths) {
  const Program value = Program::to(list({10, 20, 30, list({15, 17}), 40, 50}));
  // rrr skips 10, 20 and 30, f enters (15 17), r skips 15 and f takes 17.
  EXPECT_EQ(value.at("rrrfrf").as_int(), 17);
  EXPECT_EQ(value.at("RRRFRF").as_int(), 17);
  EXPECT_EQ(value.at(""), value);
  EXPECT_EQ(error_of([&] { value.at("rx"); }), "`at` got illegal character `x`. Only `f` & `r` allowed");
  EXPECT_THROW(Program::to(5).at("f"), rlvm::EvalError);
  EXPECT_EQ(error_of([] { Program::to(5).at("f"); }), "first of non-cons");
}

// Both program types walk the lowered path and name the character they
// met as the walk read it: lowered, and whole.
TEST(Program, BothProgramTypesNameAnIllegalPathCharacterAlike) {
  const Program value = Program::to(list({10, list({15, 17})}));
  const vedi_di::Program other = vedi_di::Program::from_bytes(value.to_bytes());
  // The letters before the illegal one are steps this tree allows, so the walk does reach it: in
  // RFQ, r and f lead to (15 17) and then q is named. Only ASCII letters are lowered: the two
  // bytes c3 89 come back unchanged and together.
  const struct {
    const char* path;
    const char* named;
  } cases[] = {
      {"x", "x"}, {"X", "x"}, {"rX", "x"}, {"RFQ", "q"}, {"r?", "?"}, {"\xc3\x89", "\xc3\x89"}, {"r\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    const std::string expected = std::string("`at` got illegal character `") + c.named + "`. Only `f` & `r` allowed";
    EXPECT_EQ(error_of([&] { value.at(c.path); }), expected) << c.path;
    EXPECT_EQ(error_of([&] { other.at(c.path); }), expected) << c.path;
  }
}

TEST(Program, ReplaceFollowsAPathLongerThanTheStackCouldRecurse) {
  // A list of 200 000 items; the path of as many "r" letters reaches its end.
  constexpr std::size_t length = 200000;
  rlvm::NodePtr list_node = rlvm::nil_node();
  // Each item goes in front of the earlier ones, so the item for i = 0 ends up last, and 199999
  // steps of r lead to the pair that holds it.
  for (std::size_t i = 0; i < length; ++i) list_node = rlvm::make_pair(rlvm::byte_atom_node(static_cast<std::uint8_t>(i % 100)), std::move(list_node));
  const Program value(list_node);
  const std::string path(length, 'r');
  const Program replaced = value.replace({{path, 7}});
  EXPECT_EQ(replaced.at(path).as_int(), 7);
  EXPECT_EQ(replaced.at(path.substr(1)).first().as_int(), 0);  // the item made first
  EXPECT_TRUE(value.at(path).nullp());
}

TEST(Program, Replace) {
  const Program value = Program::to(list({100, 200, 300}));
  EXPECT_EQ(value.replace({{"f", 105}}), Program::to(list({105, 200, 300})));
  EXPECT_EQ(value.replace({{"rrf", list({301, 302})}}), Program::to(list({100, 200, list({301, 302})})));
  EXPECT_EQ(value.replace({{"f", 105}, {"rrf", list({301, 302})}}),
            Program::to(list({105, 200, list({301, 302})})));
  EXPECT_EQ(value, Program::to(list({100, 200, 300})));
  EXPECT_EQ(value.replace({}).node(), value.node());
  // Untouched subtrees are shared.
  EXPECT_EQ(value.replace({{"f", 1}}).rest().node(), value.rest().node());

  struct Case {
    Program target;
    std::vector<std::pair<std::string, Castable>> paths;
    const char* message;
  };
  // The cases also fix which fault is named first: f with fx is a conflict although fx holds a bad
  // letter, and x on an atom is a bad path, not a path into an atom. Unlike at, replace does not
  // accept capitals.
  const Case cases[] = {
      {value, {{"f", 1}, {"fx", 2}}, "conflicting paths"},
      {Program::to(5), {{"f", 1}}, "path into atom"},
      {Program::to(5), {{"x", 1}}, "bad path containing x: must only contain `f` and `r`"},
      {value, {{"F", 1}}, "bad path containing F: must only contain `f` and `r`"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { c.target.replace(c.paths); }), c.message);
}

TEST(Program, CurryAndUncurry) {
  const Program mod = Program::to(1);
  // The hex reads (2 (1 . 1) 1): apply the quoted module to the whole environment.
  EXPECT_EQ(mod.curry({}).str(), "ff02ffff0101ff0180");
  // Here the environment becomes (4 (1 . 5) 1), the quoted 5 put in front of what the caller
  // passes.
  EXPECT_EQ(mod.curry({5}).str(), "ff02ffff0101ffff04ffff0105ff018080");

  const Program module = Program::to(list({7, 8, "x"}));
  const auto [m, args] = module.curry({5, list({1, 2}), "s"}).uncurry();
  EXPECT_EQ(m, module);
  EXPECT_EQ(args, Program::to(list({5, list({1, 2}), "s"})));
  const auto [m0, args0] = Program::to(list({2, tuple(1, module), 1})).uncurry();
  EXPECT_EQ(m0, module);
  EXPECT_TRUE(args0.nullp());

  // Each one misses the curried shape by one detail: no list at all, no environment, an item too
  // many, an argument chain that ends in 2 and not 1, a list closed by 5 and not nil, and an
  // operator written 00 02, which is a different atom from 02.
  const Program not_curried[] = {
      Program::to(1),
      Program::to(list({2, tuple(1, module)})),
      Program::to(list({2, tuple(1, module), 1, 1})),
      Program::to(list({2, tuple(1, module), list({4, tuple(1, 5), 2})})),
      Program::to(tuple(2, tuple(tuple(1, module), tuple(1, 5)))),
      Program::to(list({ruvo::Bytes{0, 2}, tuple(1, module), 1})),
  };
  for (const Program& p : not_curried) {
    const auto [self, none] = p.uncurry();
    EXPECT_EQ(self.node(), p.node()) << p.str();
    EXPECT_TRUE(none.nullp());
  }
}

TEST(Program, TreeHashes) {
  const Program value = Program::to(list({1, list({2, 3}), "abc"}));
  EXPECT_EQ(value.get_tree_hash(), value.get_tree_hash_precalc({}));
  EXPECT_EQ(value.get_tree_hash(), SerializedProgram::from_program(value).get_tree_hash());
  EXPECT_EQ(value.get_tree_hash(), sha256_treehash(value.node()));
  const qvrx_rs::bytes32 inner = Program::to(list({2, 3})).get_tree_hash();
  // The inner list is replaced by an atom holding its hash. With that hash in the set the atom
  // counts as already hashed, so the outer hash matches the full tree.
  const Program stand_in = Program::to(list({1, inner, "abc"}));
  EXPECT_EQ(stand_in.get_tree_hash_precalc({inner}), value.get_tree_hash());
  const std::set<qvrx_rs::bytes32> set{inner};
  EXPECT_EQ(sha256_treehash(stand_in.node(), &set), value.get_tree_hash());
}

TEST(Program, AtomAccess) {
  // Atoms are read as signed big-endian numbers: ff alone is -1, and the leading 00 in 00 ff keeps
  // 255 positive.
  EXPECT_EQ(Program::fromhex("81ff").as_int(), -1);
  EXPECT_EQ(Program::fromhex("8200ff").as_int(), 255);
  EXPECT_EQ(error_of([] { Program::to(tuple(1, 2)).as_atom(); }), "expected atom");
  EXPECT_EQ(error_of([] { Program::to(tuple(1, 2)).as_int(); }), "expected atom");
  // Access operations give Programs back.
  const Program value = Program::to(list({1, 2}));
  static_assert(std::is_same_v<decltype(value.first()), Program>);
  EXPECT_EQ(value.rest().repr(), "Program(ff0280)");
}

TEST(SerializedProgram, KeepsBytesAsGiven) {
  const SerializedProgram canonical = SerializedProgram::fromhex("8101");
  const SerializedProgram long_prefix = SerializedProgram::fromhex("c00101");
  // Equality here compares the bytes, so two spellings of the atom 01 differ, while their trees
  // and tree hashes agree.
  EXPECT_FALSE(canonical == long_prefix);
  EXPECT_EQ(canonical.to_program(), long_prefix.to_program());
  EXPECT_EQ(canonical.get_tree_hash(), long_prefix.get_tree_hash());
  EXPECT_EQ(long_prefix.to_json_dict(), "0xc00101");
  EXPECT_EQ(error_of([] { SerializedProgram::fromhex("800000"); }), "unexpected bytes after the program: 2");
  EXPECT_EQ(error_of([] { SerializedProgram::fromhex("ff80"); }), "bad encoding");
  qvrx_rs::ByteWriter out;
  long_prefix.stream(out);
  out.write_byte(0x80);
  qvrx_rs::ByteReader in(out.data());
  EXPECT_TRUE(SerializedProgram::parse(in) == long_prefix);
  EXPECT_EQ(in.remaining_size(), 1u);
  EXPECT_EQ(SerializedProgram().to_json_dict(), "0x80");
}

}  // namespace
}  // namespace ruvo::types::blockchain_format
