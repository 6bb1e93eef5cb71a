#pragma once
// The text forms that the service prints in the style of its original
// scripting environment: True/False/None, quoted texts and byte literals,
// shortest round-trip reals ("50.0", "1e+16"), list/tuple/dict reprs, and a
// pretty-printer for JSON value trees (used for the text form of records).
// Every such text in the code base comes from here. Stateless, thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/bytes.hpp"

namespace ruvo::util {

inline constexpr std::string_view kPyNone = "None";

// "True" / "False".
std::string_view py_bool(bool v) noexcept;

// The shortest text that reads back as the same double: "50.0", "0.1",
// "1e+16", "1.5e-05", "inf", "-inf", "nan".
std::string py_float(double v);

// A quoted text: 'it''s' style choice of quotes (double quotes when the text
// holds a single quote and no double quote), backslash escapes for \\, the
// quote, \t \n \r and other control characters (\x.., \u....). UTF-8 input;
// other printable characters are kept.
std::string py_str(std::string_view text);

// A byte literal: b'ab\x00'.
std::string py_bytes(ruvo::ByteView bytes);

// Containers from the reprs of their items: "[1, 2]", "(1,)" / "(1, 2)",
// "{'a': 1}".
std::string py_list(const std::vector<std::string>& item_reprs);
std::string py_tuple(const std::vector<std::string>& item_reprs);
std::string py_dict(const std::vector<std::pair<std::string, std::string>>& entry_reprs);

// The repr of a JSON value tree, with objects as dicts in their own order
// ({'a': 1, 'b': [True, None]}), texts quoted, big-integer nodes as numbers,
// other binary nodes as byte literals.
std::string py_repr(const nlohmann::json& value);
std::string py_repr(const nlohmann::ordered_json& value);

// Settings of the pretty-printer.
struct PrettyPrintOptions {
  int indent = 1;
  int width = 120;
  bool compact = true;
  bool sort_dicts = true;
};

// The pretty-printed repr: on one line when it fits in `width`; else dicts
// put one entry per line and lists pack as many items per line as fit
// (compact), each nested level indented by `indent`.
std::string py_pformat(const nlohmann::ordered_json& value, const PrettyPrintOptions& options = {});
std::string py_pformat(const nlohmann::json& value, const PrettyPrintOptions& options = {});

}  // namespace ruvo::util
