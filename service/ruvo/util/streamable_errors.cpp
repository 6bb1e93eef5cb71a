/*
 * Builds the message texts of the streamable exceptions and turns a caught exception into a short
 * "kind: message" summary. Constructors format their text through the local helpers and pass it to
 * the StreamableError base. ConversionError also appends the summary of its cause, so nested
 * failures read as one line of reasons. The kind names come from a fixed table of casts, not from
 * the C++ type names.
 */
#include "ruvo/util/streamable_errors.hpp"

#include "base/error_kinds.hpp"

namespace ruvo::util {

namespace {

std::string definition_text(std::string_view message, std::string_view cls_name) {
  std::string out(message);
  out += " Correct usage is:\n\n@streamable\n@dataclass(frozen=True)\nclass ";
  out += cls_name;
  out += "(Streamable):\n    ...";
  return out;
}

// One missing field "a" of T gives "1 field missing for T: a"; two give "2 fields missing for T:
// a, b".
std::string missing_text(std::string_view cls_name, const std::vector<std::string>& missing) {
  std::string out = std::to_string(missing.size()) + " field" + (missing.size() == 1 ? "" : "s") + " missing for " +
                    std::string(cls_name) + ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) out += ", ";
    out += missing[i];
  }
  return out;
}

// Text made up of whitespace alone becomes empty: the first loop removes it all, and substr(0) is
// valid on an empty string.
std::string trim(std::string s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && is_space(s[start])) ++start;
  return s.substr(start);
}

}  // namespace

DefinitionError::DefinitionError(std::string_view message, std::string_view cls_name)
    : StreamableError(definition_text(message, cls_name)) {}

ParameterMissingError::ParameterMissingError(std::string_view cls_name, const std::vector<std::string>& missing,
                                             std::exception_ptr cause)
    : StreamableError(missing_text(cls_name, missing)), cause_(std::move(cause)) {}

InvalidTypeError::InvalidTypeError(std::string_view expected, std::string_view actual)
    : StreamableError("Invalid type: Expected " + std::string(expected) + ", Actual: " + std::string(actual)) {}

InvalidSizeError::InvalidSizeError(std::int64_t expected, std::int64_t actual)
    : StreamableError("Invalid size: Expected " + std::to_string(expected) + ", Actual: " + std::to_string(actual)) {}

// The base is initialised before cause_, so the summary reads the cause before it is moved away. A
// null cause adds nothing after the colon.
ConversionError::ConversionError(std::string_view value_repr, std::string_view value_type, std::string_view to_type,
                                 std::exception_ptr cause)
    : StreamableError("Failed to convert " + std::string(value_repr) + " from type " + std::string(value_type) +
                      " to " + std::string(to_type) + ": " + exception_summary(cause)),
      cause_(std::move(cause)) {}

// A cast to a base class also succeeds, so StreamableError must stay below the kinds derived from
// it; placed higher, it would hide their names. Some results differ from the class name, such as
// "UnicodeDecodeError" for DecodeError. Kinds not listed give "Exception".
std::string exception_kind_name(const std::exception& e) {
  // Most derived kinds first.
  if (dynamic_cast<const ConversionError*>(&e)) return "ConversionError";
  if (dynamic_cast<const InvalidTypeError*>(&e)) return "InvalidTypeError";
  if (dynamic_cast<const InvalidSizeError*>(&e)) return "InvalidSizeError";
  if (dynamic_cast<const ParameterMissingError*>(&e)) return "ParameterMissingError";
  if (dynamic_cast<const DefinitionError*>(&e)) return "DefinitionError";
  if (dynamic_cast<const UnsupportedType*>(&e)) return "UnsupportedType";
  if (dynamic_cast<const StreamableError*>(&e)) return "StreamableError";
  if (dynamic_cast<const ruvo::DecodeError*>(&e)) return "UnicodeDecodeError";
  if (dynamic_cast<const ruvo::ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const ruvo::TypeError*>(&e)) return "TypeError";
  if (dynamic_cast<const ruvo::KeyError*>(&e)) return "KeyError";
  if (dynamic_cast<const ruvo::AttributeError*>(&e)) return "AttributeError";
  if (dynamic_cast<const ruvo::RuntimeError*>(&e)) return "RuntimeError";
  if (dynamic_cast<const ruvo::PermissionError*>(&e)) return "PermissionError";
  if (dynamic_cast<const ruvo::FrozenError*>(&e)) return "FrozenInstanceError";
  if (dynamic_cast<const ruvo::AssertionFailure*>(&e)) return "AssertionError";
  return "Exception";
}

// An exception_ptr cannot be inspected directly, so it is rethrown and sorted by the handlers.
// None of them lets the exception escape.
std::string exception_summary(std::exception_ptr e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const ruvo::AssertionFailure& failure) {
    // An assertion failure carries no message of its own.
    const std::string what = failure.what();
    // When what() is just the kind name it is returned once, not doubled. Other text gets the
    // prefix, so "x" gives "AssertionError: x".
    return what == "AssertionError" ? "AssertionError" : trim("AssertionError: " + what);
  } catch (const std::exception& failure) {
    const std::string what = failure.what();
    // A ValueError with text "bad" gives "ValueError: bad"; with no text, the kind name stands
    // alone without a colon.
    return trim(what.empty() ? exception_kind_name(failure) : exception_kind_name(failure) + ": " + what);
  } catch (...) {
    // Thrown values not derived from std::exception, such as an int, have no what() to report.
    return "Exception";
  }
}

}  // namespace ruvo::util
