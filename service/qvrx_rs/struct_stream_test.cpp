/*
 * Checks the naming rule both at run time, through parse_metadata_from_name, and at compile time,
 * through check_struct_name. It also covers integer comparison and printing at the 128-bit limits.
 * The refusal cases depend on the order of the rule's checks: suffix, positive bits, canonical
 * spelling, then the multiple of 8.
 */
#include "qvrx_rs/struct_stream.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace qvrx_rs {
namespace {

TEST(NamingRule, GivesTheConstantsOfValidNames) {
  struct Case {
    const char* name;
    int size;
    int bits;
    bool is_signed;
  };
  for (const Case& c : {Case{"int8", 1, 8, true}, Case{"uint8", 1, 8, false}, Case{"uint16", 2, 16, false},
                        Case{"int64", 8, 64, true}, Case{"uint128", 16, 128, false}}) {
    SCOPED_TRACE(c.name);
    const StructMetadata m = parse_metadata_from_name(c.name);
    EXPECT_EQ(m.size, c.size);
    EXPECT_EQ(m.bits, c.bits);
    EXPECT_EQ(m.is_signed, c.is_signed);
  }
}

TEST(NamingRule, RefusesBadNamesWithItsTexts) {
  struct Case {
    const char* name;
    const char* message;
  };
  // "int08" reads as 8 but is not spelled "int8". "Uint8" counts as signed because only a
  // lowercase "u" means unsigned, so the expected name is int8.
  for (const Case& c : {
           Case{"int0", "bit size must greater than zero but got: 0"},
           Case{"int-8", "bit size must greater than zero but got: -8"},
           Case{"int12", "cls.BITS must be a multiple of 8: 12"},
           Case{"int08", "expected class name is int8 but got: int08"},
           Case{"Uint8", "expected class name is int8 but got: Uint8"},
           Case{"int8x", "expected integer suffix but got: '8x'"},
           Case{"byte", "expected integer suffix but got: ''"},
       }) {
    SCOPED_TRACE(c.name);
    try {
      parse_metadata_from_name(c.name);
      // Without this, a name that was wrongly accepted would pass the test silently.
      ADD_FAILURE() << "accepted";
    } catch (const ruvo::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(NamingRule, RunsAtCompileTime) {
  static_assert(check_struct_name("uint32").error == NameRuleError::none);
  static_assert(check_struct_name("uint32").metadata.size == 4);
  static_assert(check_struct_name("int12").error == NameRuleError::bits_not_multiple_of_8);
  // The blank is skipped when the suffix is read as 8, so the name fails only on spelling.
  static_assert(check_struct_name("int 8").error == NameRuleError::name_not_canonical);
}

TEST(IntegerHelpers, CompareAcrossSignednessAndPrintWideValues) {
  // The built-in comparison would convert -1 to a large unsigned number and give the opposite
  // answer.
  EXPECT_LT(compare_integers(-1, 0u), 0);
  EXPECT_EQ(compare_integers(std::uint64_t{5}, std::int8_t{5}), 0);
  // Both operands have all 128 bits set, so only the sign check tells them apart.
  EXPECT_GT(compare_integers(~static_cast<unsigned __int128>(0), static_cast<__int128>(-1)), 0);
  EXPECT_EQ(int_to_string(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
  // Negating 2^127 as unsigned leaves it unchanged, and the cast then gives -2^127, the most
  // negative value.
  EXPECT_EQ(int_to_string(static_cast<__int128>(-(static_cast<unsigned __int128>(1) << 127))),
            "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace qvrx_rs
