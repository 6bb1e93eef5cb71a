/*
 * Pins the exact bytes that C++ values become as serialised programs, and what is accepted or
 * refused when such bytes are read back. The small records at the top each combine some storage
 * choices: by position, by key, with defaults, without a terminator, through another type or
 * through a byte form. Three tables then drive parameterised tests for writing, for reading
 * followed by writing, and for refusal. Their rows hold type-erased callables, so a conversion
 * runs inside the test body and not while the table is built. The single tests after them cover
 * what hex cannot show: object identity, reuse of one reader and very long lists.
 */
#include "zeda/rlvm_serde.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "qvrx_rs/sized_byte_class.hpp"
#include "qvrx_rs/sized_bytes.hpp"
#include "qvrx_rs/sized_ints.hpp"

// Records of the tests, declared as the service declares its own.
namespace zeda_test {

using qvrx_rs::bytes32;
using qvrx_rs::uint64;
using qvrx_rs::uint8;

// Stored by position as a nil-terminated list: {1, {0x02}} becomes ff01ff0280, that is 1, then 2,
// then the closing 80. Reading checks the length of that list, so both ff01ff02ff0380 and the
// unterminated ff0102 are refused as "wrong size program".
struct Located {
  std::int64_t a = 0;
  ruvo::Bytes b;
};
BOOST_DESCRIBE_STRUCT(Located, (), (a, b))
inline bool operator==(const Located& x, const Located& y) { return x.a == y.a && x.b == y.b; }

// Has the same fields as Located but no terminator: the last field sits directly in the rest of
// the pair, so {1, {0x02}} takes three bytes, ff0102. The two layouts are not interchangeable,
// although the fields are equal.
struct FrugalLocated {
  std::int64_t a = 0;
  ruvo::Bytes b;
};
BOOST_DESCRIBE_STRUCT(FrugalLocated, (), (a, b))
ZEDA_FRUGAL(FrugalLocated)

struct FrugalOne {
  // With a single field there is no pair left to split, so the field stands for the whole program:
  // reading ff0102 puts the complete pair in p.
  vedi_di::Program p;
};
BOOST_DESCRIBE_STRUCT(FrugalOne, (), (p))
ZEDA_FRUGAL(FrugalOne)

// One location-based field and one key-based field "c" with default 0.
struct Mixed {
  // The positional field comes first and the key entries follow in the same list. {1, 7} gives
  // ff01ffff630780: 1, then the pair of "c" (63) and 7, then the end. {1, 0} gives ff0180, because
  // a field at its default is left out.
  std::int64_t a = 0;
  std::int64_t c = 0;
};
BOOST_DESCRIBE_STRUCT(Mixed, (), (a, c))
ZEDA_KEYS(Mixed, {"c", "c"})
inline constexpr auto ruvo_streamable_defaults(const Mixed*) noexcept { return std::array{std::string_view("c")}; }

// Key-based only, no defaults.
struct KeysAB {
  // Each field is an entry pairing its name with its value, so {1, 2} is ffff6101ffff620280.
  // Neither field has a default, so leaving out either key is an error on reading.
  std::int64_t a = 0;
  std::int64_t b = 0;
};
BOOST_DESCRIBE_STRUCT(KeysAB, (), (a, b))
ZEDA_KEYED_BY_NAME(KeysAB)

struct KeysBA {
  // Same names and values as KeysAB, declared the other way round. Writing follows the declaration
  // and puts b first, ffff6202ffff610180, while reading KeysAB accepts that order too.
  std::int64_t b = 0;
  std::int64_t a = 0;
};
BOOST_DESCRIBE_STRUCT(KeysBA, (), (b, a))
ZEDA_KEYED_BY_NAME(KeysBA)

// Key-based with defaults: a list defaulting to empty, a text to "x", and
// one field without a default.
struct Defaults {
  std::vector<std::int64_t> items;
  std::string name = "x";
  uint64 required{0};
};
// In the key list below, the first text of each pair is the field and the second the key stored
// for it. Both turn up in the error for a missing field: "missing required field for required with
// key r".
BOOST_DESCRIBE_STRUCT(Defaults, (), (items, name, required))
ZEDA_KEYS(Defaults, {"items", "i"}, {"name", "n"}, {"required", "r"})
inline constexpr auto ruvo_streamable_defaults(const Defaults*) noexcept {
  // Only names are given here; the default values come from the member initialisers, so changing
  // "x" there changes which records omit the field. "required" is not listed and is therefore
  // written even when it is 0, as ffff728080.
  return std::array{std::string_view("items"), std::string_view("name")};
}

// With no positional field and each key at its default, no entry remains and the whole record is
// written as the single byte 80. Reading an atom such as 07 is an empty entry list and gives the
// defaults back.
struct AllDefault {
  std::int64_t a = 0;
  std::string s = "x";
};
BOOST_DESCRIBE_STRUCT(AllDefault, (), (a, s))
ZEDA_KEYED_BY_NAME(AllDefault)
inline constexpr auto ruvo_streamable_defaults(const AllDefault*) noexcept {
  return std::array{std::string_view("a"), std::string_view("s")};
}

// A key-based field stored as text, and a location-based field whose
// alternative storage is ignored.
std::string number_to_text(const std::int64_t& v) { return std::to_string(v); }
// Inverse of number_to_text. For a keyed value of 34 the stored atom is the text "34", bytes 33
// 34, and not the one-byte number 22.
std::int64_t number_from_text(const std::string& s) { return std::stoll(s); }
struct Alternative {
  // Written as the plain number 12 (0c) even though a text form is registered for it below; only
  // the keyed field goes through its text form.
  std::int64_t plain = 0;
  std::int64_t keyed = 0;
};
BOOST_DESCRIBE_STRUCT(Alternative, (), (plain, keyed))
ZEDA_KEYS(Alternative, {"keyed", "k"})
ZEDA_ALT_SERDE(Alternative, keyed, std::string, number_to_text, number_from_text)
ZEDA_ALT_SERDE(Alternative, plain, std::string, number_to_text, number_from_text)

// A record with a byte form of its own is still written field by field.
struct WithBytes {
  std::int64_t a = 0;
  // These marker bytes have nothing to do with the field, so output taken from here would be easy
  // to tell from the expected ff0380.
  ruvo::Bytes to_bytes() const { return {0xAA, 0xBB}; }
};
BOOST_DESCRIBE_STRUCT(WithBytes, (), (a))

// A type known only by its byte form.
struct Blob {
  // There is no description of the members, so conversion has only to_bytes and from_bytes to work
  // with. The result is one atom: AA BB CC becomes 83aabbcc, and a pair is refused with "expected
  // atom".
  ruvo::Bytes data;
  ruvo::Bytes to_bytes() const { return data; }
  // Copies out of the view, since the view does not own its bytes and the Blob may outlive them.
  static Blob from_bytes(ruvo::ByteView b) { return Blob{ruvo::Bytes(b.begin(), b.end())}; }
  bool operator==(const Blob&) const = default;
};

// Used only for refusals: 300 does not fit into the uint8, and a three-byte atom does not fill the
// 32 bytes of the hash.
struct Sized {
  uint8 small{0};
  bytes32 hash;
};
BOOST_DESCRIBE_STRUCT(Sized, (), (small, hash))

struct Nested {
  // Puts a list of records, an optional record and a byte form under keys, so each converter has
  // to work inside another. The present optional is 01 paired with the positional list of Located:
  // ff01ff03ff8080, where the first of the two final 80 bytes is the empty b and the second ends
  // the list.
  std::vector<KeysAB> inner;
  std::optional<Located> maybe;
  Blob blob;
};
BOOST_DESCRIBE_STRUCT(Nested, (), (inner, maybe, blob))
ZEDA_KEYED_BY_NAME(Nested)

}  // namespace zeda_test

namespace zeda {
namespace {

using namespace zeda_test;
using qvrx_rs::bytes_to_hex;
using qvrx_rs::hexstr_to_bytes;

// Comparing the serialised form as hex makes a failure show the two layouts side by side.
std::string hex(const Program& p) { return bytes_to_hex(p.bytes()); }
Program from_hex(std::string_view h) { return Program::fromhex(h); }

template <class T>
std::function<std::string()> writes(T value) {
  // The value is captured by copy because the callable outlives the call that made it. Converting
  // only when it is called lets an exception fail one test instead of breaking the set-up of the
  // table.
  return [value] { return hex(to_program(value)); };
}

struct WriteCase {
  const char* name;
  std::function<std::string()> write;
  const char* serialised;
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// WriteCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class Writes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Writes, TheLayoutOfItsKind) { EXPECT_EQ(GetParam().write(), GetParam().serialised); }

// How to read the hex: 80 is the empty atom, a single byte below 80 stands for itself, other short
// atoms start with 80 plus their length, and ff starts a pair, first half then rest. Integers are
// signed, big-endian and as short as possible: 128 needs a leading zero, 820080, because a lone 80
// byte would be negative, and -129 is 82ff7f. An optional is a pair whose first half tells
// presence, which keeps an absent value, ff8080, apart from a present zero, ff0180.
const WriteCase kWriteCases[] = {
    {"Zero", writes(std::int64_t{0}), "80"},
    {"MinusOne", writes(std::int64_t{-1}), "81ff"},
    {"OneTwentyEight", writes(std::int64_t{128}), "820080"},
    {"ThreeHundred", writes(std::int64_t{300}), "82012c"},
    {"MinusOneTwentyNine", writes(std::int64_t{-129}), "82ff7f"},
    {"LargestUint64", writes(uint64::MAXIMUM), "8900ffffffffffffffff"},
    {"SmallestInt64", writes(std::numeric_limits<std::int64_t>::min()), "888000000000000000"},
    {"Mpz", writes(mpz_class("-340282366920938463463374607431768211456")), "91ff00000000000000000000000000000000"},
    {"Text", writes(std::string("abc")), "83616263"},
    {"EmptyBytes", writes(ruvo::Bytes{}), "80"},
    {"SizedBytes", writes(qvrx_rs::bytes4(ruvo::Bytes{1, 2, 3, 4})), "8401020304"},
    {"List", writes(std::vector<std::int64_t>{1, 2}), "ff01ff0280"},
    {"EmptyList", writes(std::vector<std::int64_t>{}), "80"},
    {"Tuple", writes(std::tuple<std::int64_t, std::int64_t>{1, 2}), "ff01ff0280"},
    {"FrugalTuple", writes(tuple_frugal<std::int64_t, std::int64_t>{1, 2}), "ff0102"},
    {"FrugalTupleOfOne", writes(tuple_frugal<std::int64_t>{5}), "05"},
    {"OptionalNone", writes(std::optional<std::int64_t>{}), "ff8080"},
    {"OptionalZero", writes(std::optional<std::int64_t>{0}), "ff0180"},
    {"OptionalFive", writes(std::optional<std::int64_t>{5}), "ff0105"},
    {"LocatedRecord", writes(Located{1, {0x02}}), "ff01ff0280"},
    {"FrugalRecord", writes(FrugalLocated{1, {0x02}}), "ff0102"},
    {"KeyAtDefaultLeftOut", writes(Mixed{1, 0}), "ff0180"},
    {"KeyAwayFromDefault", writes(Mixed{1, 7}), "ff01ffff630780"},
    {"KeysInDeclarationOrder", writes(KeysAB{1, 2}), "ffff6101ffff620280"},
    {"KeysInOtherDeclarationOrder", writes(KeysBA{2, 1}), "ffff6202ffff610180"},
    {"KeysOnlyAllDefault", writes(AllDefault{}), "80"},
    {"EmptyListDefaultLeftOut", writes(Defaults{{}, "x", uint64(3)}), "ffff7203" "80"},
    {"FieldWithoutDefaultAlwaysWritten", writes(Defaults{{}, "x", uint64(0)}), "ffff728080"},
    {"ListAwayFromDefault", writes(Defaults{{9}, "y", uint64(0)}), "ffff69ff0980ffff6e79ffff728080"},
    {"AlternativeStorageOnKeyedFieldOnly", writes(Alternative{12, 34}), "ff0cffff6b82333480"},
    {"RecordWithByteFormFieldByField", writes(WithBytes{3}), "ff0380"},
    {"ByteForm", writes(Blob{{0xAA, 0xBB, 0xCC}}), "83aabbcc"},
    {"Nested", writes(Nested{{KeysAB{1, 2}}, Located{3, {}}, Blob{{7}}}),
     "ffff85696e6e6572ffffff6101ffff620280"
     "80ffff856d61796265ff01ff03ff8080ffff84626c6f620780"},
};
// The lambda turns the name of a row into the test's suffix, so names must be unique within the
// table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Zeda, Writes, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToProgram, ProgramIsTheSameObject) {
  const Program p = from_hex("ff0102");
  // Comparing identity and not content shows that a program passes through unchanged, both by the
  // direct call and by the converter object made for the type.
  EXPECT_TRUE(to_program(p).is_same_object(p));
  EXPECT_TRUE(to_program_for_type<Program>()(p).is_same_object(p));
}

// Reading: each case reads `serialised` as its type and writes the value
// back, which must give `canonical`.
template <class T>
std::function<std::string(const Program&)> reads() {
  // Writing the value back lets one table of strings cover types that have no equality operator.
  // It also shows what reading dropped: ff8005 as an optional comes back as ff8080, so the 5 was
  // ignored.
  return [](const Program& p) { return hex(to_program(from_program<T>(p))); };
}

struct ReadCase {
  const char* name;
  const char* serialised;
  std::function<std::string(const Program&)> read;
  const char* canonical;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, BackToTheCanonicalForm) {
  EXPECT_EQ(GetParam().read(from_hex(GetParam().serialised)), GetParam().canonical);
}

// Reading is more lenient than writing, so the last column can differ from the input. Any atom
// ends a list, and any first half other than nil marks an optional as present, even a list.
// Surplus zeros in front of an integer vanish, 820000 giving 80 and the ten-byte form of 5 giving
// 05, but 8200ff stays as it is: it is 255, and without the zero it would be -1. Unknown keys are
// skipped, and of a repeated key the last entry counts.
const ReadCase kReadCases[] = {
    {"ListEndsAtNil", "ff01ff0280", reads<std::vector<std::int64_t>>(), "ff01ff0280"},
    {"ListEndsAtAnyAtom", "ff01ff0207", reads<std::vector<std::int64_t>>(), "ff01ff0280"},
    {"NilIsEmptyList", "80", reads<std::vector<std::int64_t>>(), "80"},
    {"AtomIsEmptyList", "07", reads<std::vector<std::int64_t>>(), "80"},
    {"TupleEndsAtNil", "ff01ff0280", reads<std::tuple<std::int64_t, std::int64_t>>(), "ff01ff0280"},
    {"TupleEndsAtAnyAtom", "ff01ff0207", reads<std::tuple<std::int64_t, std::int64_t>>(), "ff01ff0280"},
    {"FrugalTuple", "ff0102", reads<tuple_frugal<std::int64_t, std::int64_t>>(), "ff0102"},
    {"FrugalTupleLastTakesTheRest", "ff01ff0203", reads<tuple_frugal<std::int64_t, Program>>(), "ff01ff0203"},
    {"FrugalTupleOfOneIsTheWhole", "ff0203", reads<tuple_frugal<Program>>(), "ff0203"},
    {"OptionalNilNil", "ff8080", reads<std::optional<std::int64_t>>(), "ff8080"},
    {"OptionalNilFive", "ff8005", reads<std::optional<std::int64_t>>(), "ff8080"},
    {"OptionalOneFive", "ff0105", reads<std::optional<std::int64_t>>(), "ff0105"},
    {"OptionalFiveFive", "ff0505", reads<std::optional<std::int64_t>>(), "ff0105"},
    {"OptionalListFive", "ffff01ff028005", reads<std::optional<std::int64_t>>(), "ff0105"},
    {"IntNil", "80", reads<std::int64_t>(), "80"},
    {"IntZeroByte", "00", reads<std::int64_t>(), "80"},
    {"IntTwoZeroBytes", "820000", reads<std::int64_t>(), "80"},
    {"IntMinusOne", "81ff", reads<std::int64_t>(), "81ff"},
    {"IntRedundantZero", "8200ff", reads<std::int64_t>(), "8200ff"},
    {"IntLongRedundantForm", "8a00000000000000000005", reads<std::int64_t>(), "05"},
    {"Uint64Largest", "8900ffffffffffffffff", reads<uint64>(), "8900ffffffffffffffff"},
    {"MpzLong", "91ff00000000000000000000000000000000", reads<mpz_class>(), "91ff00000000000000000000000000000000"},
    {"Text", "83616263", reads<std::string>(), "83616263"},
    {"LocatedRecord", "ff01ff0280", reads<Located>(), "ff01ff0280"},
    {"FrugalRecord", "ff0102", reads<FrugalLocated>(), "ff0102"},
    {"FrugalRecordOfOneTakesTheWhole", "ff0102", reads<FrugalOne>(), "ff0102"},
    {"KeysAnyOrder", "ffff6202ffff610180", reads<KeysAB>(), "ffff6101ffff620280"},
    {"UnknownKeyIgnored", "ffff7a09ffff6101ffff620280", reads<KeysAB>(), "ffff6101ffff620280"},
    {"RepeatedKeyLastWins", "ffff6101ffff6202ffff610580", reads<KeysAB>(), "ffff6105ffff620280"},
    {"EntryListEndsAtAnyAtom", "ffff6101ffff620207", reads<KeysAB>(), "ffff6101ffff620280"},
    {"MissingKeyTakesDefault", "ff0180", reads<Mixed>(), "ff0180"},
    {"EntryListAtom", "ff0107", reads<Mixed>(), "ff0180"},
    {"KeyPresent", "ff01ffff630780", reads<Mixed>(), "ff01ffff630780"},
    {"KeysOnlyAtomGivesDefaults", "07", reads<AllDefault>(), "80"},
    {"DefaultsOfSeveralKinds", "ffff720580", reads<Defaults>(), "ffff720580"},
    {"AlternativeStorage", "ff0cffff6b82333480", reads<Alternative>(), "ff0cffff6b82333480"},
    {"ByteForm", "83aabbcc", reads<Blob>(), "83aabbcc"},
    {"Nested",
     "ffff85696e6e6572ffffff6101ffff620280"
     "80ffff856d61796265ff01ff03ff8080ffff84626c6f620780",
     reads<Nested>(),
     "ffff85696e6e6572ffffff6101ffff620280"
     "80ffff856d61796265ff01ff03ff8080ffff84626c6f620780"},
};
INSTANTIATE_TEST_SUITE_P(Zeda, Reads, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

template <class T>
std::function<void(const Program&)> read_as() {
  // The result is discarded because only the exception matters.
  return [](const Program& p) { (void)from_program<T>(p); };
}

// Tells which catch clause is expected: encoding for a wrong shape or a missing key, decode for
// text that is not UTF-8, value for a number out of range.
enum class Kind { encoding, decode, value };
struct RefusedCase {
  const char* name;
  const char* serialised;
  std::function<void(const Program&)> read;
  Kind kind;
  const char* message;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refuses, MalformedProgram) {
  const RefusedCase& c = GetParam();
  // Parsed outside the try block, so a mistyped hex string in the table fails the test instead of
  // passing for a refusal.
  const Program p = from_hex(c.serialised);
  try {
    c.read(p);
    // FAIL records the failure and returns from the test; it does not throw, so the clauses below
    // are not involved.
    FAIL() << "read succeeded";
  } catch (const EncodingError& e) {
    // The clauses are tried in order and the first matching type decides, so the kind is checked
    // along with the message. An exception of some other type leaves the body and fails the test.
    EXPECT_EQ(c.kind, Kind::encoding);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const ruvo::DecodeError& e) {
    EXPECT_EQ(c.kind, Kind::decode);
    EXPECT_STREQ(e.what(), c.message);
  } catch (const ruvo::ValueError& e) {
    EXPECT_EQ(c.kind, Kind::value);
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Some rows fix which error comes first. TupleSizeBeforeItems holds two items for a tuple of one,
// and the first is a pair where an integer belongs; the size is reported, so it is checked before
// the items are read. An empty entry list for KeysAB names a, the first field declared. In 82c328
// the byte c3 announces a continuation byte and 28 is not one, hence position 0.
const RefusedCase kRefusedCases[] = {
    {"PairAsInt", "ff0102", read_as<std::int64_t>(), Kind::encoding, "expected atom"},
    {"PairAsBytes", "ff0102", read_as<ruvo::Bytes>(), Kind::encoding, "expected atom"},
    {"PairAsText", "ff0102", read_as<std::string>(), Kind::encoding, "expected atom"},
    {"PairAsByteForm", "ff0102", read_as<Blob>(), Kind::encoding, "expected atom"},
    {"TextNotUtf8", "82c328", read_as<std::string>(), Kind::decode,
     "'utf-8' codec can't decode byte 0xc3 in position 0: invalid continuation byte"},
    {"TextSurrogate", "83eda080", read_as<std::string>(), Kind::decode,
     "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
    {"TupleTooShort", "ff0180", read_as<std::tuple<std::int64_t, std::int64_t>>(), Kind::encoding, "wrong size program"},
    {"TupleTooLong", "ff01ff02ff0380", read_as<std::tuple<std::int64_t, std::int64_t>>(), Kind::encoding,
     "wrong size program"},
    {"TupleSizeBeforeItems", "ffff0102ff0380", read_as<std::tuple<std::int64_t>>(), Kind::encoding,
     "wrong size program"},
    {"RecordWrongSize", "ff01ff02ff0380", read_as<Located>(), Kind::encoding, "wrong size program"},
    {"NonFrugalRecordAsFrugal", "ff0102", read_as<Located>(), Kind::encoding, "wrong size program"},
    {"FrugalTupleRunsIntoAtom", "05", read_as<tuple_frugal<std::int64_t, std::int64_t>>(), Kind::encoding,
     "expected pair"},
    {"OptionalAtom", "05", read_as<std::optional<std::int64_t>>(), Kind::encoding, "expected pair"},
    {"OptionalProgramAtom", "05", read_as<std::optional<Program>>(), Kind::encoding, "expected pair"},
    {"EntryIsAtom", "ff0780", read_as<KeysAB>(), Kind::encoding, "expected pair"},
    {"KeyIsPair", "ffffff61610180", read_as<KeysAB>(), Kind::encoding, "expected atom"},
    {"KeyNotUtf8", "ffff81ff0180", read_as<KeysAB>(), Kind::decode,
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
    {"MissingRequiredKey", "ffff610180", read_as<KeysAB>(), Kind::encoding, "missing required field for b with key b"},
    {"MissingRequiredRenamedKey", "ffff6e7880", read_as<Defaults>(), Kind::encoding,
     "missing required field for required with key r"},
    {"KeysOnlyAtomWithoutDefault", "80", read_as<KeysAB>(), Kind::encoding, "missing required field for a with key a"},
    {"SizedIntOutOfRange", "ff82012cffa0" "0000000000000000000000000000000000000000000000000000000000000000" "80",
     read_as<Sized>(), Kind::value, "Value 300 does not fit into uint8"},
    {"NegativeIntoUnsigned", "81ff", read_as<uint64>(), Kind::value, "Value -1 does not fit into uint64"},
    {"PlainIntOutOfRange", "8900ffffffffffffffff", read_as<std::int64_t>(), Kind::value,
     "Value 18446744073709551615 does not fit into int"},
};
INSTANTIATE_TEST_SUITE_P(Zeda, Refuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FromProgram, SizedBytesOfTheWrongWidthFail) {
  // The list has the right length, 1 and then the three bytes 010203, so it is the width of the
  // hash that fails. Only the type of the exception is checked here.
  EXPECT_THROW((void)from_program<Sized>(from_hex("ff01ff83010203" "80")), ruvo::ValueError);
}

TEST(FromProgram, ProgramFieldIsTheSubProgramItself) {
  const Program p = from_hex("ff0102");
  const FrugalOne r = from_program<FrugalOne>(p);
  // Equal content would not be enough: the field must refer to the program that was passed in, not
  // to a rebuilt one.
  EXPECT_TRUE(r.p.is_same_object(p));
}

TEST(FromProgram, EveryRecordWithoutAKeyGetsTheSameDefault) {
  // One reader serves both calls on purpose. If the first record took the default text away
  // instead of copying it, the second name would no longer be "x".
  const auto read = from_program_for_type<Defaults>();
  const Defaults one = read(from_hex("ffff720180"));
  const Defaults two = read(from_hex("ffff720280"));
  EXPECT_EQ(one.name, "x");
  EXPECT_EQ(two.name, "x");
  EXPECT_TRUE(one.items.empty());
  EXPECT_EQ(two.required, uint64(2));
}

TEST(FromProgram, ReaderStaysUsableAfterAFailure) {
  const auto read = from_program_for_type<KeysAB>();
  // Fails on the missing b although a is present. The full record read next by the same reader
  // shows that nothing from the failed call is left behind.
  EXPECT_THROW((void)read(from_hex("ffff610180")), EncodingError);
  const KeysAB r = read(from_hex("ffff6101ffff620280"));
  EXPECT_EQ(r.a, 1);
  EXPECT_EQ(r.b, 2);
}

// Long lists are walked by loops: a hundred thousand items neither deepens the stack
// on the way in nor on the way out.
TEST(RoundTrip, LongListIsIterative) {
  std::vector<std::int64_t> items(100'000);
  // Values from 0 to 999 mix atoms of zero, one and two bytes: 0 is empty, 127 takes one byte and
  // 128 needs two.
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = static_cast<std::int64_t>(i % 1000);
  const Program p = to_program(items);
  // Going through bytes puts the serialiser and the parser to the same test, since the list is a
  // chain of 100,000 pairs, each in the rest of the one before.
  const Program reread = Program::from_bytes(p.bytes());
  EXPECT_EQ(from_program<std::vector<std::int64_t>>(reread), items);
}

}  // namespace
}  // namespace zeda
