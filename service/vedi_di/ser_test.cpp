/*
 * Checks the writing and reading of serialised trees against bytes spelled out in hex. Two special
 * node kinds feed the writer: one offers ready-made bytes, the other claims a huge atom size. For
 * reading, a pair of recording makers shows which atoms and pairs are built and in what order, and
 * a table of streams gives either the atom read or the exact error text.
 */
#include "vedi_di/ser.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/error_kinds.hpp"
#include "qvrx_rs/sized_byte_class.hpp"
#include "rlvm/node.hpp"

namespace vedi_di {
namespace {

using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

NodePtr atom_hex(const char* hex) { return rlvm::new_atom(hexstr_to_bytes(hex)); }
std::string write_hex(const NodePtr& tree) { return bytes_to_hex(vedi_di::sexp_to_bytes(tree)); }

// A node kind that offers serialised bytes of its own, whatever its content.
class CachedBytesNode final : public rlvm::Node {
 public:
  // `bytes` need not match `inner`; a test below relies on their being different.
  CachedBytesNode(NodePtr inner, ruvo::Bytes bytes) : inner_(std::move(inner)), bytes_(std::move(bytes)) {}
  bool is_pair() const noexcept override { return inner_->is_pair(); }
  ruvo::ByteView atom() const noexcept override { return inner_->atom(); }
  const NodePtr& first() const noexcept override { return inner_->first(); }
  const NodePtr& rest() const noexcept override { return inner_->rest(); }
  // The view points into bytes_, so it holds only as long as the node does.
  std::optional<ruvo::ByteView> cached_serialisation() const noexcept override { return ruvo::ByteView(bytes_); }

 private:
  NodePtr inner_;
  ruvo::Bytes bytes_;
};

// An atom that claims a size without holding the bytes: the writer must
// refuse it on its size alone.
class HugeAtomNode final : public rlvm::Node {
 public:
  explicit HugeAtomNode(std::size_t size) : size_(size) {}
  bool is_pair() const noexcept override { return false; }
  // The object is far smaller than the sizes given to it, so nothing may read through this view;
  // only its size is meant to be used.
  ruvo::ByteView atom() const noexcept override { return {reinterpret_cast<const std::uint8_t*>(this), size_}; }
  // This is a null pointer and must not be followed; callers have to ask is_pair first.
  const NodePtr& first() const noexcept override { return none_; }
  const NodePtr& rest() const noexcept override { return none_; }

 private:
  std::size_t size_;
  NodePtr none_;
};

// Bytes up to 7f stand for themselves, so 80 and ff need the prefix 81; a bare 80 would read back
// as nil.
TEST(Write, AtomForms) {
  EXPECT_EQ(write_hex(atom_hex("")), "80");
  EXPECT_EQ(write_hex(atom_hex("00")), "00");
  EXPECT_EQ(write_hex(atom_hex("7f")), "7f");
  EXPECT_EQ(write_hex(atom_hex("80")), "8180");
  EXPECT_EQ(write_hex(atom_hex("ff")), "81ff");
  EXPECT_EQ(write_hex(rlvm::make_pair(atom_hex("01"), atom_hex("02"))), "ff0102");
  EXPECT_EQ(write_hex(rlvm::make_pair(atom_hex("01"), rlvm::make_pair(atom_hex("02"), atom_hex("")))), "ff01ff0280");
}

struct PrefixCase {
  std::uint64_t size;
  const char* prefix;
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << "size " << c.size; }

class SizePrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(SizePrefixTest, ShortestPrefix) { EXPECT_EQ(bytes_to_hex(size_blob_for_blob(GetParam().size)), GetParam().prefix); }

// Apart from 2, these are the sizes on both sides of each step in prefix length, and the largest
// size allowed. 63 is 3f, and 80|3f gives bf; 64 no longer fits in six bits and takes two bytes,
// c040.
INSTANTIATE_TEST_SUITE_P(Bounds, SizePrefixTest,
                         testing::Values(PrefixCase{2, "82"}, PrefixCase{63, "bf"}, PrefixCase{64, "c040"},
                                         PrefixCase{0x1FFF, "dfff"}, PrefixCase{0x2000, "e02000"},
                                         PrefixCase{0xFFFFF, "efffff"}, PrefixCase{0x100000, "f0100000"},
                                         PrefixCase{0x7FFFFFF, "f7ffffff"}, PrefixCase{0x8000000, "f808000000"},
                                         PrefixCase{0x3FFFFFFFF, "fbffffffff"}));

TEST(Write, AtomOfTwoToThe34BytesRefusedWithABoundedMessage) {
  EXPECT_THROW(size_blob_for_blob(0x400000000ULL), ruvo::ValueError);
  const NodePtr huge(new HugeAtomNode(0x400000000ULL));
  try {
    // The sizing pass meets 01 first, then the huge atom, and throws there, before any output is
    // made or the atom's bytes are read.
    vedi_di::sexp_to_bytes(rlvm::make_pair(atom_hex("01"), huge));
    FAIL() << "written";
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "blob too long (an atom of 17179869184 bytes)");
  }
}

TEST(Write, CachedBytesAreWrittenWholeInsteadOfTheSubtree) {
  // The cached bytes win even where they differ from the subtree's own form.
  const NodePtr cached(new CachedBytesNode(rlvm::make_pair(atom_hex("05"), atom_hex("06")), hexstr_to_bytes("8105")));
  // ff is the outer pair, 8105 comes from the cache and 07 is the rest; the inner 05 and 06 do not
  // show up as a pair.
  EXPECT_EQ(write_hex(rlvm::make_pair(cached, atom_hex("07"))), "ff810507");
  EXPECT_EQ(write_hex(cached), "8105");
}

TEST(Write, ChunksAreMadeOnDemandOnePiecePerMarkerPrefixAtomAndCache) {
  const NodePtr cached(new CachedBytesNode(atom_hex("aa"), hexstr_to_bytes("ff0102")));
  const NodePtr tree = rlvm::make_pair(atom_hex("01"), rlvm::make_pair(atom_hex("aabb"), cached));
  ByteIterator chunks = sexp_to_byte_iterator(tree);
  std::vector<std::string> seen;
  while (auto chunk = chunks.next()) seen.push_back(bytes_to_hex(*chunk));
  // The atom aabb takes two chunks, the prefix 82 and then its bytes, while the cached node is one
  // chunk although its bytes hold a whole pair. The lone 01 has no prefix.
  EXPECT_EQ(seen, (std::vector<std::string>{"ff", "01", "ff", "82", "aabb", "ff0102"}));
  // Asking again after the end still gives nothing.
  EXPECT_FALSE(chunks.next());
}

// Records each maker call in order. The lambdas hold `this`, so a Makers object must stay where it
// was made: the lambdas of a copy would still write to the first one's `calls`.
struct Makers {
  std::vector<std::string> calls;
  AtomMaker atom = [this](ruvo::ByteView b) {
    calls.push_back("atom " + bytes_to_hex(b));
    return rlvm::new_atom(b);
  };
  PairMaker pair = [this](NodePtr l, NodePtr r) {
    calls.push_back("pair");
    return rlvm::make_pair(std::move(l), std::move(r));
  };
};

TEST(Read, OneTreeThenStopsWithMakersInStreamOrder) {
  const ruvo::Bytes bytes = hexstr_to_bytes("ff010203");
  qvrx_rs::ByteReader f(bytes);
  Makers makers;
  const NodePtr tree = sexp_from_stream(f, makers.pair, makers.atom);
  EXPECT_EQ(write_hex(tree), "ff0102");
  // The pair comes last because both its parts must exist before new_pair_f can take them.
  EXPECT_EQ(makers.calls, (std::vector<std::string>{"atom 01", "atom 02", "pair"}));
  EXPECT_EQ(bytes_to_hex(f.remaining()), "03");
}

struct ReadCase {
  const char* name;
  const char* stream;
  const char* result;  // hex of the atom read, or the error text
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name << " (" << c.stream << ")"; }

class ReadAtomTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadAtomTest, ReadsOrRefuses) {
  const ruvo::Bytes bytes = hexstr_to_bytes(GetParam().stream);
  qvrx_rs::ByteReader f(bytes);
  Makers makers;
  // Holds either the atom's hex or the error text, so one expected string serves both outcomes.
  std::string got;
  try {
    const NodePtr node = sexp_from_stream(f, makers.pair, makers.atom);
    got = bytes_to_hex(node->atom());
  } catch (const ruvo::ValueError& e) {
    got = e.what();
  }
  EXPECT_EQ(got, GetParam().result);
}

// Prefixes longer than needed are accepted: 8105 gives 05 and c000 gives nil. In fe000000000003
// the declared size is 3, and those three bytes follow. fc0400000000 declares exactly 2 to the
// 34th, the smallest size refused as too large, while fbffffffff declares one less and fails only
// for want of bytes.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReadAtomTest,
    testing::Values(ReadCase{"empty", "", "bad encoding"}, ReadCase{"pair_cut_short", "ff", "bad encoding"},
                    ReadCase{"atom_bytes_short", "8201", "bad encoding"},
                    ReadCase{"prefix_cut_short", "c0", "bad encoding"},
                    ReadCase{"two_byte_prefix", "c0050102030405", "0102030405"},
                    ReadCase{"long_prefix_for_lone_byte", "8105", "05"}, ReadCase{"long_prefix_for_nil", "c000", ""},
                    ReadCase{"seven_byte_prefix", "fe000000000003010203", "010203"},
                    ReadCase{"fd_states_too_much", "fd0000000000", "blob too large"},
                    ReadCase{"two_to_the_34", "fc0400000000", "blob too large"},
                    // Just below the bound: the size passes, then the stream
                    // is found short before 16 GiB is allocated.
                    ReadCase{"largest_size_on_a_short_stream", "fbffffffff00", "bad encoding"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vedi_di
