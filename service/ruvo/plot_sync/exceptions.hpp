#pragma once
// The exception kinds of the plot-list sync. Every kind owns its composed
// text (what()); kinds derived from PlotSyncException carry an ErrorCodes
// member. AlreadyStartedError is not a PlotSyncException, so a handler for the
// latter does not catch it. All are plain values; any thread may throw them.

#include <stdexcept>
#include <string>

#include "qvrx_rs/sized_ints.hpp"
#include "ruvo/plot_sync/util.hpp"
#include "ruvo/protocols/harvester_protocol.hpp"
#include "ruvo/protocols/node_type.hpp"

namespace ruvo::plot_sync {

// The base of the coded kinds: the message unchanged and its code.
class PlotSyncException : public std::runtime_error {
 public:
  PlotSyncException(const std::string& message, ErrorCodes error_code)
      : std::runtime_error(message), error_code_(error_code) {}
  ErrorCodes error_code() const noexcept { return error_code_; }

 private:
  ErrorCodes error_code_;
};

// The sender's send task runs already. Text "Already started!", no code.
class AlreadyStartedError : public std::runtime_error {
 public:
  AlreadyStartedError() : std::runtime_error("Already started!") {}
};

// "<message>: Actual <actual>, Expected <expected>". The two values are given
// in their text forms.
class InvalidValueError : public PlotSyncException {
 public:
  InvalidValueError(const std::string& message, const std::string& actual, const std::string& expected,
                    ErrorCodes error_code);
};

// "Invalid identifier: Actual <record text>, Expected <record text>"; keeps
// both identifiers.
class InvalidIdentifierError : public InvalidValueError {
 public:
  InvalidIdentifierError(const protocols::PlotSyncIdentifier& actual_identifier,
                         const protocols::PlotSyncIdentifier& expected_identifier);
  const protocols::PlotSyncIdentifier& actual_identifier() const noexcept { return actual_identifier_; }
  const protocols::PlotSyncIdentifier& expected_identifier() const noexcept { return expected_identifier_; }

 private:
  protocols::PlotSyncIdentifier actual_identifier_;
  protocols::PlotSyncIdentifier expected_identifier_;
};

// "Invalid last-sync-id: Actual 5, Expected 7".
class InvalidLastSyncIdError : public InvalidValueError {
 public:
  InvalidLastSyncIdError(qvrx_rs::uint64 actual, qvrx_rs::uint64 expected);
};

// "Unexpected connection type: Actual 2, Expected 3" (node types as numbers).
class InvalidConnectionTypeError : public InvalidValueError {
 public:
  InvalidConnectionTypeError(protocols::NodeType actual, protocols::NodeType expected);
};

// "<state name>: Plot already available - <path>".
class PlotAlreadyAvailableError : public PlotSyncException {
 public:
  PlotAlreadyAvailableError(State state, const std::string& path);
};

// "<state name>: Plot not available - <path>".
class PlotNotAvailableError : public PlotSyncException {
 public:
  PlotNotAvailableError(State state, const std::string& path);
};

// "<state name>: Sync ids are equal - <sync id>".
class SyncIdsMatchError : public PlotSyncException {
 public:
  SyncIdsMatchError(State state, qvrx_rs::uint64 sync_id);
};

}  // namespace ruvo::plot_sync
