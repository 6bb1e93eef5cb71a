/*
 * Compares the hash-only functions with direct SHA-256 calls and with the tree hashes of programs
 * that are really built. Small cases come first, then the curried hash is matched against
 * Program::curry for several mods and argument lists.
 */
#include "ruvo/wallet/util/curry_and_treehash.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "ruvo/types/blockchain_format/program.hpp"

namespace ruvo::wallet::util {
namespace {

using types::blockchain_format::Program;

bytes32 sha(std::initializer_list<crypto::ByteSpan> parts) { return bytes32(crypto::sha256(parts)); }

TEST(CurryAndTreehash, KeywordHashes) {
  const std::uint8_t one[] = {1};
  const std::uint8_t one_one[] = {1, 1};
  // Nil is the empty atom, so only the prefix byte 01 is hashed; the atom 1 adds its own byte
  // after it.
  EXPECT_EQ(NIL_TREEHASH(), sha({one}));
  EXPECT_EQ(ONE_TREEHASH(), sha({one_one}));
  EXPECT_EQ(Q_KW_TREEHASH(), ONE_TREEHASH());
  EXPECT_EQ(A_KW_TREEHASH(), Program::to(2).get_tree_hash());
  EXPECT_EQ(C_KW_TREEHASH(), Program::to(4).get_tree_hash());
}

TEST(CurryAndTreehash, AtomListsAndIntegers) {
  EXPECT_EQ(shatree_atom_list({}), NIL_TREEHASH());
  EXPECT_EQ(shatree_atom_list({ruvo::Bytes{'x'}}), shatree_pair(shatree_atom(ruvo::Bytes{'x'}), NIL_TREEHASH()));
  // The empty atom in the middle must stay an element of its own and not end the list.
  EXPECT_EQ(shatree_atom_list({ruvo::Bytes{'a', 'b'}, ruvo::Bytes{}, ruvo::Bytes{7}}),
            Program::to(rlvm::list({"ab", ruvo::Bytes{}, 7})).get_tree_hash());
  EXPECT_EQ(shatree_int(0), NIL_TREEHASH());
  EXPECT_EQ(shatree_int(1), ONE_TREEHASH());
  // Integers become the shortest signed big-endian atom: 128 needs the leading 00, since 80 alone
  // stands for -128.
  const std::pair<long, const char*> ints[] = {{-1, "ff"}, {127, "7f"}, {128, "0080"}, {255, "00ff"}, {-128, "80"}};
  for (auto [value, atom] : ints) EXPECT_EQ(shatree_int(value), shatree_atom(qvrx_rs::hexstr_to_bytes(atom)));
}

TEST(CurryAndTreehash, CurriedHashEqualsTreeHashOfCurriedProgram) {
  EXPECT_EQ(curried_values_tree_hash({}), ONE_TREEHASH());
  // Any 32 bytes serve here, because the function uses this hash as given.
  const bytes32 q = bytes32::from_hexstr(std::string(64, '5'));
  EXPECT_EQ(curry_and_treehash(q, {}),
            shatree_pair(A_KW_TREEHASH(), shatree_pair(q, shatree_pair(ONE_TREEHASH(), NIL_TREEHASH()))));
  // The hex is (a (q . 5) (c (q . 7) 1)), the curried form written out by hand, so this check does
  // not depend on Program::curry.
  EXPECT_EQ(curry_and_treehash(calculate_hash_of_quoted_mod_hash(Program::to(5).get_tree_hash()),
                               {Program::to(7).get_tree_hash()}),
            Program::fromhex("ff02ffff0105ffff04ffff0107ff018080").get_tree_hash());

  const Program mods[] = {Program::to(1), Program::to(rlvm::list({1, "module", rlvm::list({2})}))};
  // No argument, one, and three of different kinds; the three would expose a fold in the wrong
  // order, and the 0 is nil as an argument.
  const std::vector<rlvm::Castable> arg_sets[] = {{}, {5}, {rlvm::list({1, 2}), "abc", 0}};
  for (const Program& mod : mods) {
    for (const auto& args : arg_sets) {
      std::vector<bytes32> hashes;
      for (const auto& a : args) hashes.push_back(Program::to(a).get_tree_hash());
      EXPECT_EQ(curry_and_treehash(calculate_hash_of_quoted_mod_hash(mod.get_tree_hash()), hashes),
                mod.curry(args).get_tree_hash());
    }
  }
}

}  // namespace
}  // namespace ruvo::wallet::util
