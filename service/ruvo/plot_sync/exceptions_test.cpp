/*
 * Fixes the numbers, names and texts that the plot-sync vocabulary and its exceptions expose. A
 * table of throwing functions runs each listed error through one handler for the common base,
 * which proves the inheritance as well as the text and code. Two further tests cover what the
 * table leaves out: the identifiers kept inside InvalidIdentifierError, and AlreadyStartedError
 * staying outside that base.
 */
#include "ruvo/plot_sync/exceptions.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ruvo/pool/harvester_protocol.hpp"
#include "ruvo/util/streamable.hpp"

namespace {

using namespace ruvo::plot_sync;
using ruvo::protocols::NodeType;
using ruvo::protocols::PlotSyncIdentifier;

TEST(PlotSyncVocabulary, EnumerationsKeepTheirNumbersAndNames) {
  EXPECT_EQ(to_int(ErrorCodes::unknown), -1);
  EXPECT_EQ(to_int(ErrorCodes::invalid_state), 0);
  EXPECT_EQ(to_int(ErrorCodes::invalid_connection_type), 4);
  EXPECT_EQ(to_int(ErrorCodes::sync_ids_match), 7);
  EXPECT_EQ(to_int(State::idle), 0);
  EXPECT_EQ(to_int(State::keys_missing), 4);
  EXPECT_EQ(to_int(State::done), 6);
  EXPECT_EQ(state_name(State::keys_missing), "keys_missing");
  EXPECT_EQ(error_code_name(ErrorCodes::plot_not_available), "plot_not_available");
  EXPECT_EQ(Constants::message_timeout, 10);
  // These three are checked while compiling, so a break stops the build. The concept must accept
  // the done record of both the protocols and the pool namespace, yet refuse a bare identifier,
  // which is only a part of a message.
  static_assert(PlotSyncMessage<ruvo::protocols::PlotSyncDone>);
  static_assert(PlotSyncMessage<ruvo::pool::PlotSyncDone>);
  static_assert(!PlotSyncMessage<PlotSyncIdentifier>);
}

TEST(PlotSyncExceptions, TextsAndCodes) {
  struct Case {
    // Holds a function rather than an exception object, because storing the errors by their base
    // type would slice off the derived kind; each call throws the full type.
    std::function<void()> raise;
    std::string text;
    ErrorCodes code;
  };
  const Case cases[] = {
      {[] { throw PlotSyncException("plain", ErrorCodes::unknown); }, "plain", ErrorCodes::unknown},
      {[] { throw InvalidValueError("Bad", "1", "2", ErrorCodes::invalid_state); }, "Bad: Actual 1, Expected 2",
       ErrorCodes::invalid_state},
      {[] { throw InvalidLastSyncIdError(qvrx_rs::uint64(5), qvrx_rs::uint64(7)); },
       "Invalid last-sync-id: Actual 5, Expected 7", ErrorCodes::invalid_last_sync_id},
      {[] { throw InvalidConnectionTypeError(NodeType::HARVESTER, NodeType::FARMER); },
       "Unexpected connection type: Actual 2, Expected 3", ErrorCodes::invalid_connection_type},
      {[] { throw PlotAlreadyAvailableError(State::loaded, "x.planet"); },
       "loaded: Plot already available - x.planet", ErrorCodes::plot_already_available},
      {[] { throw PlotNotAvailableError(State::removed, "a/b"); }, "removed: Plot not available - a/b",
       ErrorCodes::plot_not_available},
      {[] { throw SyncIdsMatchError(State::idle, qvrx_rs::uint64(0)); }, "idle: Sync ids are equal - 0",
       ErrorCodes::sync_ids_match},
  };
  for (const auto& c : cases) {
    // Every coded kind is caught as PlotSyncException.
    try {
      c.raise();
      // Reached only when raise() returns normally. An error of a type outside PlotSyncException
      // passes this handler and fails the test through GoogleTest.
      ADD_FAILURE() << "nothing thrown for " << c.text;
    } catch (const PlotSyncException& error) {
      EXPECT_EQ(std::string(error.what()), c.text);
      EXPECT_EQ(error.error_code(), c.code) << c.text;
    }
  }
}

TEST(PlotSyncExceptions, InvalidIdentifierKeepsBothIdentifiers) {
  // All six numbers differ, so swapped identifiers or mixed-up fields cannot compare equal by
  // chance.
  const PlotSyncIdentifier actual{qvrx_rs::uint64(1), qvrx_rs::uint64(2), qvrx_rs::uint64(3)};
  const PlotSyncIdentifier expected{qvrx_rs::uint64(4), qvrx_rs::uint64(5), qvrx_rs::uint64(6)};
  const InvalidIdentifierError error(actual, expected);
  EXPECT_EQ(error.actual_identifier(), actual);
  EXPECT_EQ(error.expected_identifier(), expected);
  EXPECT_EQ(error.error_code(), ErrorCodes::invalid_identifier);
  EXPECT_EQ(std::string(error.what()), "Invalid identifier: Actual " + ruvo::util::to_text(actual) +
                                           ", Expected " + ruvo::util::to_text(expected));
}

TEST(PlotSyncExceptions, AlreadyStartedIsNoPlotSyncException) {
  bool caught_as_plot_sync = false;
  try {
    // The inner handler would take the error first if it were a PlotSyncException, and would set
    // the flag. As it is not, the error travels on to the outer handler, where its text is
    // checked.
    try {
      throw AlreadyStartedError();
    } catch (const PlotSyncException&) {
      caught_as_plot_sync = true;
    }
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Already started!");
  }
  EXPECT_FALSE(caught_as_plot_sync);
}

}  // namespace
