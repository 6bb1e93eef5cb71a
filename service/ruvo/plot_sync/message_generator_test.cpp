/*
 * Checks how queued plot-sync entries become payloads, wire messages and text, and how an awaited
 * answer is printed. The clocks are lambdas with chosen values, so timestamps are exact and no
 * test waits for real time. Entries come from one helper with a fixed sync id, leaving the message
 * type, message id and arguments to each test. Payloads are read with std::get, which throws if
 * the wrong record kind was built.
 */
#include "ruvo/plot_sync/message_generator.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"
#include "ruvo/plot_sync/expected_response.hpp"
#include "ruvo/util/streamable.hpp"

namespace {

using namespace ruvo::plot_sync;
using ruvo::protocols::ProtocolMessageTypes;
namespace protocols = ruvo::protocols;
namespace pool = ruvo::pool;

// The arguments' kind is not derived from the type, so each caller must pass a pair that belongs
// together.
MessageGenerator entry(ProtocolMessageTypes type, std::uint64_t message_id, PayloadArgs args) {
  return MessageGenerator{qvrx_rs::uint64(1234), type, qvrx_rs::uint64(message_id), std::move(args)};
}

TEST(MessageGenerator, StampsTheTimeOfEachGenerationAndKeepsItsPlace) {
  double now = 1'700'000'000.9;
  // Captures now by reference, so changing the variable later moves this same clock.
  const WallClock clock = [&] { return now; };
  const auto generator = entry(ProtocolMessageTypes::plot_sync_start, 0, StartArgs{true, 77, 7, 2});

  auto [first_id, first] = generator.generate(clock);
  EXPECT_EQ(first_id.timestamp.value(), 1'700'000'000u);  // truncated
  EXPECT_EQ(first_id.sync_id.value(), 1234u);
  EXPECT_EQ(first_id.message_id.value(), 0u);
  const auto& start = std::get<pool::PlotSyncStart>(first);
  EXPECT_EQ(start.identifier, first_id);
  EXPECT_TRUE(start.initial);
  EXPECT_EQ(start.last_sync_id.value(), 77u);
  EXPECT_EQ(start.plot_file_count.value(), 7u);
  EXPECT_EQ(start.harvesting_mode.value(), 2u);

  // The clock now gives 1700000001.9, which truncates to 1700000001. Only the timestamp may
  // change; the sync id and message id must stay, as they mark the entry's place.
  now += 1.0;  // a resend a second later
  auto [second_id, second] = generator.generate(clock);
  EXPECT_EQ(second_id.timestamp.value(), 1'700'000'001u);
  EXPECT_EQ(second_id.sync_id, first_id.sync_id);
  EXPECT_EQ(second_id.message_id, first_id.message_id);
}

TEST(MessageGenerator, BuildsEachPayloadKindAndItsWireMessage) {
  const WallClock clock = [] { return 100.0; };
  const auto paths = entry(ProtocolMessageTypes::plot_sync_invalid, 3, PathListArgs{{"a", "b"}, false});
  auto [id, payload] = paths.generate(clock);
  const auto& list = std::get<pool::PlotSyncPathList>(payload);
  EXPECT_EQ(list.data, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(list.final);
  const auto message = to_message(ProtocolMessageTypes::plot_sync_invalid, payload);
  EXPECT_EQ(message.type.value(), 81u);
  EXPECT_FALSE(message.id.has_value());
  // Decoding the message's data back to an equal record shows that it holds the serialized
  // payload, list and identifier included.
  EXPECT_EQ(ruvo::util::from_bytes<pool::PlotSyncPathList>(message.data), list);

  const auto done = entry(ProtocolMessageTypes::plot_sync_done, 9, DoneArgs{12});
  EXPECT_EQ(std::get<pool::PlotSyncDone>(done.generate(clock).second).duration.value(), 12u);
  EXPECT_EQ(done.payload_type(), "PlotSyncDone");
}

TEST(MessageGenerator, AValueThatDoesNotFitFailsAtGeneration) {
  const WallClock clock = [] { return 100.0; };
  const auto too_many = entry(ProtocolMessageTypes::plot_sync_start, 0,
                              StartArgs{false, 0, std::int64_t(std::numeric_limits<std::uint32_t>::max()) + 1, 1});
  // Building the entry above succeeds, since its counts are still plain integers; the error comes
  // only from generate().
  EXPECT_THROW(too_many.generate(clock), ruvo::ValueError);
}

TEST(MessageGenerator, TextNamesPlaceKindAndArguments) {
  // Three paths are printed as "[3 entries]", so the text stays short however long the list is.
  EXPECT_EQ(entry(ProtocolMessageTypes::plot_sync_removed, 2, PathListArgs{{"a", "b", "c"}, true}).text(),
            "MessageGenerator(sync_id=1234, message_type=plot_sync_removed, message_id=2, "
            "payload_type=PlotSyncPathList, args=(data=[3 entries], final=True))");
  EXPECT_EQ(entry(ProtocolMessageTypes::plot_sync_start, 0, StartArgs{false, 5, 7, 1}).text(),
            "MessageGenerator(sync_id=1234, message_type=plot_sync_start, message_id=0, "
            "payload_type=PlotSyncStart, args=(initial=False, last_sync_id=5, plot_file_count=7, "
            "harvesting_mode=1))");
}

TEST(ExpectedResponse, TextShowsTheAwaitedAndTheAcceptedAnswer) {
  const pool::PlotSyncIdentifier id{qvrx_rs::uint64(10), qvrx_rs::uint64(20), qvrx_rs::uint64(3)};
  // Without a response, the text must end in "None" rather than read the empty optional.
  ExpectedResponse expected{ProtocolMessageTypes::plot_sync_done, id, std::nullopt};
  const std::string id_text = ruvo::util::to_text(id);
  EXPECT_EQ(expected.text(),
            "expected_message_type: plot_sync_done, expected_identifier: " + id_text + ", message None");
  // The awaited type is printed by name, but the response prints its type as the plain number it
  // carries, hence 84 in the expected text.
  expected.message = pool::PlotSyncResponse{id, qvrx_rs::int16(84), std::nullopt};
  EXPECT_EQ(expected.text(), "expected_message_type: plot_sync_done, expected_identifier: " + id_text +
                                 ", message PlotSyncResponse: identifier " + id_text +
                                 ", message_type 84, error None");
}

}  // namespace
