/*
 * Checks the byte layout, hashes, printed forms and error texts of streamable records. Small
 * record types declared at the top are described by the RUVO_STREAMABLE macros; the tests build
 * values of them, write them with to_bytes or stream, and read them back with from_bytes or parse.
 * Layouts are also compared with literal hex, so a change made alike to the writer and the reader
 * still fails here. Malformed input has to end in a particular exception type, and in several
 * cases an exact message.
 */
#include "ruvo/util/streamable.hpp"

#include <optional>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "support/thrown_text.hpp"

namespace ruvo::util::streamable_test {

using qvrx_rs::bytes32;
using qvrx_rs::uint16;
using qvrx_rs::uint32;
using qvrx_rs::uint8;

// bool, optional str, list of (uint16, str) tuples, bytes.
struct Example {
  bool flag = false;
  std::optional<std::string> text;
  // A list is a count followed by its elements, and a tuple adds no prefix of its own: {1, "1"} is
  // 0001 for the number, then 00000001 31 for the text.
  std::vector<std::tuple<uint16, std::string>> pairs;
  ruvo::Bytes blob;
};
// The order of names given here is the order in which for_each_field visits them. The generated
// operator== walks the same list, so a field left out of the macro would not be compared.
RUVO_STREAMABLE(Example, flag, text, pairs, blob)

struct HashField {
  // The type fixes the length, so these 32 bytes are written bare, while the same content in plain
  // takes 36 because of its four-byte length.
  bytes32 sized;
  ruvo::Bytes plain;
};
RUVO_STREAMABLE(HashField, sized, plain)

struct Empty {};
// With no fields the record takes no bytes, so the size of its elements puts no bound on a list
// count. Holder exists to test that case.
RUVO_STREAMABLE(Empty)

struct Holder {
  std::vector<Empty> empties;
};
RUVO_STREAMABLE(Holder, empties)

struct Inner {
  uint8 a;
  std::string b;
};
RUVO_STREAMABLE(Inner, a, b)

struct Outer {
  Inner first;
  std::optional<Inner> maybe;
  std::vector<Inner> many;
  std::tuple<uint32, bool, std::optional<bytes32>> triple;
  std::vector<std::vector<std::string>> nested_lists;
};
RUVO_STREAMABLE(Outer, first, maybe, many, triple, nested_lists)

struct Derived : Inner {
  bool extra = false;
};
// Inherited members are visited first, giving a, b, extra. The macro also gives Derived its own
// operator==; without it, comparing two Derived values would fall back to Inner's and ignore
// extra.
RUVO_STREAMABLE_DERIVED(Derived, (Inner), extra)

enum class Colour : std::uint8_t { red = 1, green = 2 };
// The wire type is carried only by the return type of a declared function that is used in
// decltype, so a Colour field takes one byte: green is 02.
RUVO_STREAMABLE_ENUM(Colour, qvrx_rs::uint8, red, green)

struct Painted {
  Colour colour = Colour::red;
};
RUVO_STREAMABLE(Painted, colour)

// A native type with a fixed-size byte form, like a BLS key.
struct FixedKey {
  // SIZE, from_bytes and to_bytes together satisfy FixedSizeNative; with one of them gone, the
  // type would no longer count as a native field type.
  static constexpr std::size_t SIZE = 4;
  std::array<std::uint8_t, 4> b{};
  static FixedKey from_bytes(ruvo::ByteView v) {
    // Guards the copy below, which would otherwise run past the end of b on longer input.
    if (v.size() != SIZE) throw ruvo::ValueError("FixedKey needs 4 bytes, got " + std::to_string(v.size()));
    FixedKey k;
    std::copy(v.begin(), v.end(), k.b.begin());
    return k;
  }
  ruvo::Bytes to_bytes() const { return ruvo::Bytes(b.begin(), b.end()); }
  // fields_equal compares field by field with ==, so a native type needs this for WithNatives to
  // be comparable.
  friend bool operator==(const FixedKey&, const FixedKey&) = default;
};

// A native type that tells how many bytes it used: a length byte, then that many bytes.
struct VarNative {
  ruvo::Bytes payload;
  // The second member of the result counts the length byte too: from 02 09 09 05 it returns a
  // two-byte payload and 3, leaving 05 for the next field.
  static std::pair<VarNative, std::size_t> parse_rust(ruvo::ByteView v) {
    // The empty test must come first because v[0] is read right after it. For 05 01 the size is 2
    // and 6 bytes are needed, so it throws.
    if (v.empty() || v.size() < 1u + v[0]) throw ruvo::ValueError("VarNative cut short");
    return {VarNative{ruvo::Bytes(v.begin() + 1, v.begin() + 1 + v[0])}, 1u + v[0]};
  }
  void stream(ByteWriter& f) const {
    f.write_byte(static_cast<std::uint8_t>(payload.size()));
    f.write(payload);
  }
  friend bool operator==(const VarNative&, const VarNative&) = default;
};

struct WithNatives {
  FixedKey key;
  VarNative var;
  // Sits behind both native fields so that a wrong count of used bytes in either one shows up as a
  // wrong value or a failed read.
  uint8 after;
};
RUVO_STREAMABLE(WithNatives, key, var, after)

struct SameFormAsBlob {
  // Same field types in the same order as VersionedBlob but under other names, which gives equal
  // bytes and so an equal get_hash.
  uint16 number;
  ruvo::Bytes data;
};
RUVO_STREAMABLE(SameFormAsBlob, number, data)

ruvo::Bytes hex(std::string_view h) { return hexstr_to_bytes(h); }

using quorvex::test::value_error_text;

// ---- Binary form ------------------------------------------------------------

TEST(StreamableBinary, WritesTheDocumentedBytes) {
  const Example base{true, std::nullopt, {{uint16(1), "1"}}, {0xAB, 0xCD}};
  Example with_text = base;
  with_text.text = "h\xC3\xA9";
  struct Case {
    const char* what;
    ruvo::Bytes actual;
    const char* expected;
  };
  // The first row reads as flag 01, absent text 00, list count 00000001, number 0001, text length
  // 00000001 and its byte 31, then blob length 00000002 and abcd. The optional rows show that a
  // present zero, false or empty text still gets the leading 01, which keeps it apart from an
  // absent value.
  const std::vector<Case> cases = {
      {"mixed record", to_bytes(base), "01 00 00000001 0001 00000001 31 00000002 abcd"},
      {"text counts UTF-8 bytes", to_bytes(with_text), "01 01 00000003 68c3a9 00000001 0001 00000001 31 00000002 abcd"},
      {"versioned blob", to_bytes(VersionedBlob{uint16(1), {'a', 'b', 'c'}}), "0001 00000003 616263"},
      {"empty versioned blob", to_bytes(VersionedBlob{uint16(0), {}}), "000000000000"},
      {"uint32 range defaults", to_bytes(UInt32Range{}), "00000000 ffffffff"},
      {"uint64 range defaults", to_bytes(UInt64Range{}), "0000000000000000 ffffffffffffffff"},
      {"empty bytes", to_bytes(ruvo::Bytes{}), "00000000"},
      {"empty text", to_bytes(std::string{}), "00000000"},
      {"empty list", to_bytes(std::vector<uint8>{}), "00000000"},
      {"two-byte character", to_bytes(std::string("\xC3\xA9")), "00000002 c3a9"},
      {"optional zero is present", to_bytes(std::optional<uint8>(uint8(0))), "01 00"},
      {"optional false is present", to_bytes(std::optional<bool>(false)), "01 00"},
      {"optional empty text is present", to_bytes(std::optional<std::string>("")), "01 00000000"},
      {"sized vs plain bytes", to_bytes(HashField{bytes32(ruvo::Bytes(32, 7)), ruvo::Bytes(32, 7)}),
       "0707070707070707070707070707070707070707070707070707070707070707"
       "00000020 0707070707070707070707070707070707070707070707070707070707070707"},
      {"enum in its sized form", to_bytes(Painted{Colour::green}), "02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, hex(c.expected)) << c.what;
  }
}

TEST(StreamableBinary, ReadsBackEqualValues) {
  // 65535 is the largest uint16, and its empty text checks that a zero length in the last list
  // element does not shift the blob after it.
  const Example example{true, "h\xC3\xA9", {{uint16(1), "1"}, {uint16(65535), ""}}, {0xAB, 0xCD}};
  EXPECT_EQ(from_bytes<Example>(to_bytes(example)), example);

  const Outer outer{Inner{uint8(7), "seven"},
                    Inner{uint8(8), ""},
                    {Inner{uint8(1), "a"}, Inner{uint8(2), "b"}},
                    {uint32(99), true, bytes32(ruvo::Bytes(32, 1))},
                    {{"x", "y"}, {}}};
  EXPECT_EQ(from_bytes<Outer>(to_bytes(outer)), outer);
  // Clears both optionals, one a direct field and one inside the tuple, to show that absence
  // survives at either depth.
  Outer sparse = outer;
  sparse.maybe.reset();
  std::get<2>(sparse.triple).reset();
  EXPECT_EQ(from_bytes<Outer>(to_bytes(sparse)), sparse);
  EXPECT_NE(sparse, outer);

  const Derived derived{{uint8(3), "base"}, true};
  EXPECT_EQ(to_bytes(derived), hex("03 00000004 62617365 01")) << "base fields come first";
  EXPECT_EQ(from_bytes<Derived>(to_bytes(derived)), derived);

  const VersionedBlob blob{uint16(1), {'a', 'b', 'c'}};
  // Reads from literal bytes instead of to_bytes output, so the reader is checked independently of
  // the writer.
  EXPECT_EQ(from_bytes<VersionedBlob>(hex("0001 00000003 616263")), blob);
  EXPECT_EQ(from_bytes<Painted>(hex("01")).colour, Colour::red);
}

TEST(StreamableBinary, EndOfDataAndBadBytes) {
  // Bytes left over, and a blob whose announced length is not there.
  EXPECT_THROW(from_bytes<VersionedBlob>(hex("0001 00000003 616263 00")), ruvo::AssertionFailure);
  // Announces three bytes but only two follow. The line before has the opposite problem, one byte
  // too many, and both fail the same way.
  EXPECT_THROW(from_bytes<VersionedBlob>(hex("0001 00000003 6162")), ruvo::AssertionFailure);
  EXPECT_THROW(from_bytes<std::string>(hex("000000")), ruvo::AssertionFailure);
  EXPECT_THROW(from_bytes<bool>(hex("")), ruvo::AssertionFailure);
  // A strict 0 or 1 leaves each bool a single byte form, which matters because get_hash is taken
  // over the bytes.
  EXPECT_EQ(value_error_text([] { from_bytes<bool>(hex("02")); }), "Bool byte must be 0 or 1");
  EXPECT_EQ(value_error_text([] { from_bytes<std::optional<uint8>>(hex("02 05")); }), "Optional must be 0 or 1");
  // The length is right, so the failure comes from decoding: c3 opens a two-byte character and 28
  // cannot continue it.
  EXPECT_THROW(from_bytes<std::string>(hex("00000002 c328")), ruvo::DecodeError);
  // eda080 would decode to U+D800, a surrogate code point, which UTF-8 forbids.
  EXPECT_THROW(from_bytes<std::string>(hex("00000003 eda080")), ruvo::DecodeError) << "no surrogates";
  // A sized integer reports its own short read.
  EXPECT_EQ(value_error_text([] { from_bytes<UInt32Range>(hex("00000000 ffff")); }),
            "uint32.from_bytes() requires 4 bytes but got: 2");
}

// Four count bytes can claim 4294967295 elements, so a reader that reserved memory by the count
// alone would ask for gigabytes. The expected exception is therefore the end-of-data one, not an
// allocation failure.
TEST(StreamableBinary, HostileListCountsAreRefusedBeforeAllocating) {
  // A count of 2^32 - 1 followed by two elements.
  EXPECT_THROW(from_bytes<std::vector<uint16>>(hex("ffffffff 0001 0002")), ruvo::AssertionFailure);
  // 01 00000000 is one complete Inner with an empty b, so the first element could be read and the
  // claim only breaks at the second.
  EXPECT_THROW(from_bytes<std::vector<Inner>>(hex("ffffffff 01 00000000")), ruvo::AssertionFailure);
  // Elements that take no bytes still cannot claim more than the rest of the input.
  EXPECT_THROW(from_bytes<Holder>(hex("ffffffff")), ruvo::AssertionFailure);
  EXPECT_EQ(from_bytes<std::vector<uint16>>(hex("00000002 0001 0002")), (std::vector<uint16>{uint16(1), uint16(2)}));
  // A hostile length of bytes or text is an end-of-data failure too.
  EXPECT_THROW(from_bytes<ruvo::Bytes>(hex("ffffffff 00")), ruvo::AssertionFailure);
}

TEST(StreamableBinary, TextMustBeUtf8ToBeWritten) {
  // A std::string can hold any bytes, and FF never occurs in UTF-8. Without a check on writing,
  // the output could not be read back, since reading text throws DecodeError on such bytes.
  EXPECT_THROW(to_bytes(std::string("\xFF")), ruvo::ValueError);
}

TEST(StreamableBinary, NativeTypesReadFromTheRestOfTheBuffer) {
  const WithNatives value{FixedKey::from_bytes(hex("01020304")), VarNative{{9, 9}}, uint8(5)};
  const ruvo::Bytes bytes = to_bytes(value);
  // The key appears without a length because its size is fixed; 02 is written by VarNative itself.
  EXPECT_EQ(bytes, hex("01020304 02 0909 05"));
  EXPECT_EQ(from_bytes<WithNatives>(bytes), value);
  // A short rest reaches the native type, which reports it its own way.
  EXPECT_EQ(value_error_text([] { from_bytes<FixedKey>(hex("0102")); }), "FixedKey needs 4 bytes, got 2");
  EXPECT_EQ(value_error_text([] { from_bytes<VarNative>(hex("05 01")); }), "VarNative cut short");
}

TEST(StreamableBinary, ParseLeavesTheStreamAfterTheValue) {
  const ruvo::Bytes bytes = hex("01 00000001 41 ff");
  ByteReader f(bytes);
  // Unlike from_bytes, parse accepts trailing data: it takes six of the seven bytes and leaves ff
  // for the next read.
  const Inner inner = parse<Inner>(f);
  EXPECT_EQ(inner.b, "A");
  EXPECT_EQ(f.remaining_size(), 1u);
  ByteWriter w;
  stream(inner, w);
  EXPECT_EQ(w.data(), hex("01 00000001 41"));
}

// ---- Hash, equality, text forms ----------------------------------------------

TEST(Streamable, HashIsSha256OfTheBinaryForm) {
  const VersionedBlob a{uint16(1), {'a', 'b', 'c'}};
  const VersionedBlob b{uint16(1), {'a', 'b', 'c'}};
  EXPECT_EQ(get_hash(a), get_hash(b));
  EXPECT_EQ(get_hash(a), std_hash(ruvo::ByteView(to_bytes(a))));
  EXPECT_EQ(std_hash(a), get_hash(a));
  // The hashed input is six zero bytes, two for the version and four for the blob length, so this
  // literal pins layout and digest together.
  EXPECT_EQ(get_hash(VersionedBlob{uint16(0), {}}).hex(),
            "b0f66adc83641586656866813fd9dd0b8ebb63796075661ba45d1aa8089e1d44");
  // The type is not hashed.
  EXPECT_EQ(get_hash(SameFormAsBlob{uint16(1), {'a', 'b', 'c'}}), get_hash(a));
  EXPECT_NE(get_hash(VersionedBlob{uint16(2), {'a', 'b', 'c'}}), get_hash(a));
}

TEST(Streamable, RecordsAreKeysOfSets) {
  // Lookup needs both the std::hash specialisation over record_hash and the generated operator==;
  // the two equal records collapse into one entry.
  std::unordered_set<Inner> set{Inner{uint8(1), "a"}, Inner{uint8(1), "a"}, Inner{uint8(2), "a"}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(Inner{uint8(2), "a"}));
  EXPECT_FALSE(set.contains(Inner{uint8(2), "b"}));
}

TEST(Streamable, TextAndDebugForms) {
  const VersionedBlob blob{uint16(1), {'a', 'b', 'c'}};
  // The text form sorts keys by name, so blob precedes version, while the JSON and debug forms
  // keep declared order.
  EXPECT_EQ(to_text(blob), "{'blob': '0x616263', 'version': 1}");
  EXPECT_EQ(to_json_dict(blob).dump(), R"({"version":1,"blob":"0x616263"})");
  EXPECT_EQ(to_repr(blob), "VersionedBlob(version=1, blob=b'abc')");
  const Example example{true, std::nullopt, {{uint16(1), "it's"}}, {}};
  // Tuples print as lists here but keep their parentheses in the debug form, and text holding an
  // apostrophe switches to double quotes.
  EXPECT_EQ(to_text(example), "{'blob': '0x', 'flag': True, 'pairs': [[1, \"it's\"]], 'text': None}");
  EXPECT_EQ(to_repr(example), "Example(flag=True, text=None, pairs=[(1, \"it's\")], blob=b'')");
  EXPECT_EQ(to_repr(Painted{Colour::green}), "Painted(colour=Colour.green)");
}

TEST(Streamable, LongTextFormsBreakLines) {
  Outer outer;
  for (int i = 0; i < 30; ++i) outer.many.push_back(Inner{uint8(i), "name" + std::to_string(i)});
  const std::string text = to_text(outer);
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    // find returns npos on the last line, and min turns that into the text's end. Start then
    // becomes size + 1, which ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  EXPECT_NE(text.find('\n'), std::string::npos);
  EXPECT_LE(longest, 120u);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(text.rfind("{'first': {'a': 0, 'b': ''},\n 'many': [{'a': 0, 'b': 'name0'},", 0), 0u) << text;
}

TEST(Streamable, ErrorTexts) {
  EXPECT_STREQ(DefinitionError("dataclass needs to be frozen.", "Example").what(),
               "dataclass needs to be frozen. Correct usage is:\n\n@streamable\n@dataclass(frozen=True)\n"
               "class Example(Streamable):\n    ...");
  EXPECT_STREQ(InvalidTypeError("uint32", "bytes32").what(), "Invalid type: Expected uint32, Actual: bytes32");
  EXPECT_STREQ(InvalidSizeError(2, 3).what(), "Invalid size: Expected 2, Actual: 3");
  EXPECT_STREQ(ParameterMissingError("VersionedBlob", {"version"}).what(), "1 field missing for VersionedBlob: version");
  // The cause's text ends in a newline that the expected message lacks, and its exception type is
  // put in front of it.
  const ConversionError conversion("'ab'", "str", "bytes32",
                                   std::make_exception_ptr(ruvo::ValueError("bad bytes32 initializer b'\\xab'\n")));
  EXPECT_STREQ(conversion.what(),
               "Failed to convert 'ab' from type str to bytes32: ValueError: bad bytes32 initializer b'\\xab'");
  // The chosen reader and writer can be kept as plain functions.
  constexpr auto reader = function_to_parse_one_item<VersionedBlob>();
  constexpr auto writer = function_to_stream_one_item<VersionedBlob>();
  ByteWriter w;
  writer(VersionedBlob{uint16(3), {}}, w);
  ByteReader r(w.data());
  EXPECT_EQ(reader(r).version, uint16(3));
}

TEST(Streamable, TypeNamesAndPredicates) {
  static_assert(is_type_List<std::vector<uint8>>);
  static_assert(!is_type_List<std::tuple<uint8>>);
  // Bytes is itself a std::vector, so is_type_List has to exclude it by name.
  static_assert(!is_type_List<ruvo::Bytes>);
  static_assert(is_type_SpecificOptional<std::optional<bytes32>>);
  static_assert(!is_type_SpecificOptional<bytes32>);
  static_assert(is_type_Tuple<std::tuple<uint8, bool>>);
  static_assert(Streamable<VersionedBlob> && !Streamable<bytes32>);
  EXPECT_EQ(type_name<std::vector<std::optional<bytes32>>>(), "List[Optional[bytes32]]");
  using Quad = std::tuple<uint8, std::string, ruvo::Bytes, bool>;
  // The alias is needed because commas between template arguments would split the macro's
  // arguments.
  EXPECT_EQ(type_name<Quad>(), "Tuple[uint8, str, bytes, bool]");
  EXPECT_EQ(type_name<VersionedBlob>(), "VersionedBlob");
  // Only Outer's own fields count; those of the nested Inner records are not flattened in.
  EXPECT_EQ(field_count<Outer>(), 5u);
}

}  // namespace ruvo::util::streamable_test
