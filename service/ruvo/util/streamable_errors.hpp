#pragma once
// The failures of the record format. Each composes its text from its
// arguments when it is made; ParameterMissingError and ConversionError also
// keep the failure that caused them.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ruvo::util {

class StreamableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value or field type that the format cannot handle.
class UnsupportedType : public StreamableError {
 public:
  using StreamableError::StreamableError;
};

// A record type declared wrongly: the message, " Correct usage is:", then the
// usage lines naming the type.
class DefinitionError : public StreamableError {
 public:
  DefinitionError(std::string_view message, std::string_view cls_name);
};

// "2 fields missing for VersionedBlob: version, blob".
class ParameterMissingError : public StreamableError {
 public:
  ParameterMissingError(std::string_view cls_name, const std::vector<std::string>& missing,
                        std::exception_ptr cause = nullptr);
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// "Invalid type: Expected uint32, Actual: bytes32".
class InvalidTypeError : public StreamableError {
 public:
  InvalidTypeError(std::string_view expected, std::string_view actual);
};

// "Invalid size: Expected 2, Actual: 3".
class InvalidSizeError : public StreamableError {
 public:
  InvalidSizeError(std::int64_t expected, std::int64_t actual);
};

// "Failed to convert '0x12' from type str to bytes32: ValueError: bad bytes32
// initializer b'\x12'". `value_repr` is the value's debug representation,
// `value_type` its kind name; the cause's summary is its kind name, ": " and
// its message, trimmed.
class ConversionError : public StreamableError {
 public:
  ConversionError(std::string_view value_repr, std::string_view value_type, std::string_view to_type,
                  std::exception_ptr cause);
  std::exception_ptr cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The kind name of a failure as messages show it ("ValueError",
// "ConversionError", ...); "Exception" for kinds not known here.
std::string exception_kind_name(const std::exception& e);

// The one-line summary of a captured failure: "ValueError: message", trimmed.
std::string exception_summary(std::exception_ptr e);

}  // namespace ruvo::util
