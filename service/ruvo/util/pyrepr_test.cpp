/*
 * Pins the exact texts of the Python-style formatters by comparing whole strings, so a change of
 * one blank or quote fails. Scalars come first, then small JSON trees, then values too long for
 * one line. The trees are ordered_json, which keeps insertion order and so lets the tests tell
 * sorted output from unsorted.
 */
#include "ruvo/util/pyrepr.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ruvo::util {
namespace {

// The rows sit on both sides of the switch to an exponent: 0.0001 stays fixed while 1.5e-5 does
// not, and negative zero keeps its sign.
TEST(PyRepr, Floats) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : {Case{50.0, "50.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e16, "1e+16"},
                        Case{123456789012345.0, "123456789012345.0"}, Case{1.5e-5, "1.5e-05"}, Case{0.0001, "0.0001"},
                        Case{1e100, "1e+100"}, Case{-0.0, "-0.0"}, Case{1.0 / 3, "0.3333333333333333"},
                        Case{std::numeric_limits<double>::infinity(), "inf"}}) {
    EXPECT_EQ(py_float(c.value), c.text);
  }
}

TEST(PyRepr, TextsAndBytes) {
  EXPECT_EQ(py_str("abc"), "'abc'");
  EXPECT_EQ(py_str("it's"), "\"it's\"");
  EXPECT_EQ(py_str("'\""), "'\\'\"'");
  EXPECT_EQ(py_str("a\tb\n\x01\x7f"), "'a\\tb\\n\\x01\\x7f'");
  EXPECT_EQ(py_str("caf\xC3\xA9"), "'caf\xC3\xA9'") << "printable non-ASCII is kept";
  // These two bytes are U+00A0, a no-break space, which counts as non-printable and is escaped,
  // unlike the é above.
  EXPECT_EQ(py_str("\xC2\xA0"), "'\\xa0'");
  EXPECT_EQ(py_bytes(ruvo::Bytes{'a', 0, 0xff}), "b'a\\x00\\xff'");
  EXPECT_EQ(py_bool(true), "True");
  EXPECT_EQ(py_tuple({"1"}), "(1,)");
  EXPECT_EQ(py_tuple({"1", "2"}), "(1, 2)");
  EXPECT_EQ(py_dict({{"'a'", "1"}}), "{'a': 1}");
}

TEST(PyRepr, JsonTrees) {
  nlohmann::ordered_json j;
  j["b"] = {1, nullptr, true, "x"};
  // A braced list of string-keyed pairs becomes an object, while the mixed list above becomes an
  // array.
  j["a"] = {{"n", 2.0}};
  EXPECT_EQ(py_repr(j), "{'b': [1, None, True, 'x'], 'a': {'n': 2.0}}");
  EXPECT_EQ(py_pformat(j), "{'a': {'n': 2.0}, 'b': [1, None, True, 'x']}");
}

TEST(PyRepr, PrettyPrinterBreaksLongValues) {
  nlohmann::ordered_json j;
  j["numbers"] = nlohmann::ordered_json::array();
  // At width 40 the first row takes 13 columns up to the bracket and 23 for four numbers, 36 in
  // all; a fifth would need 42.
  for (int i = 0; i < 40; ++i) j["numbers"].push_back(1000 + i);
  j["name"] = "x";
  // Compact lists pack items up to the width; dict entries go one per line.
  EXPECT_EQ(py_pformat(j, PrettyPrintOptions{1, 40, true, true}),
            "{'name': 'x',\n"
            " 'numbers': [1000, 1001, 1002, 1003,\n"
            "             1004, 1005, 1006, 1007,\n"
            "             1008, 1009, 1010, 1011,\n"
            "             1012, 1013, 1014, 1015,\n"
            "             1016, 1017, 1018, 1019,\n"
            "             1020, 1021, 1022, 1023,\n"
            "             1024, 1025, 1026, 1027,\n"
            "             1028, 1029, 1030, 1031,\n"
            "             1032, 1033, 1034, 1035,\n"
            "             1036, 1037, 1038, 1039]}");
  nlohmann::ordered_json list = nlohmann::ordered_json::array({"aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"});
  EXPECT_EQ(py_pformat(list, PrettyPrintOptions{1, 20, false, true}), "['aaaaaaaaaa',\n 'bbbbbbbbbb',\n 'cccccccccc']");
}

}  // namespace
}  // namespace ruvo::util
