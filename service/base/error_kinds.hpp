#pragma once
// The general failure kinds every layer of the service raises: the plain-word
// kinds (value error, type error, ...) that the record format, configuration
// and protocol code report. Domain exceptions carrying an error code live in
// ruvo/util/errors.hpp and derive from RuvoError, not from these.

#include <stdexcept>
#include <string>

namespace ruvo {

// A value that a format or a type's range does not allow.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind, or a missing constructor argument.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A missing key of a mapping.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An operation looked up by name that the type lacks.
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes that are not valid UTF-8. Also a value error, as callers expect.
class DecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A failure that has no more specific kind.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The operating system refused an access.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An assignment to a field of a built record.
class FrozenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An internal invariant that outside input broke; carries no message of its own.
class AssertionFailure : public std::runtime_error {
 public:
  AssertionFailure() : std::runtime_error("AssertionError") {}
  explicit AssertionFailure(const std::string& what) : std::runtime_error(what) {}
};

// A request to end the process with `status`. It unwinds through callers (their
// clean-ups run); ordinary handlers must let it pass: it does not derive from
// std::exception on purpose, so `catch (const std::exception&)` never swallows it.
class SystemExit {
 public:
  explicit SystemExit(int status) : status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

}  // namespace ruvo
