/*
 * Checks the message type table from three sides: chosen members convert both ways between type,
 * number and name, numbers and names without a member are refused, and a walk over the table gives
 * the complete set in the declared order. The expected numbers are written out by hand, so
 * renumbering a listed member fails here.
 */
#include "ruvo/protocols/protocol_message_types.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/error_kinds.hpp"

namespace ruvo::protocols {
namespace {

using T = ProtocolMessageTypes;

TEST(ProtocolMessageTypes, NumbersAndNamesOfThePoolLinkTypes) {
  struct Case {
    T type;
    int number;
    const char* name;
  };
  const Case cases[] = {
      {T::handshake, 1, "handshake"},
      {T::harvester_handshake, 3, "harvester_handshake"},
      {T::new_proof_of_space, 5, "new_proof_of_space"},
      {T::request_signatures, 6, "request_signatures"},
      {T::respond_signatures, 7, "respond_signatures"},
      {T::farming_info, 12, "farming_info"},
      {T::respond_peers, 44, "respond_peers"},
      {T::new_signage_point_harvester, 66, "new_signage_point_harvester"},
      {T::request_plots, 67, "request_plots"},
      {T::respond_plots, 68, "respond_plots"},
      {T::plot_sync_start, 78, "plot_sync_start"},
      {T::plot_sync_done, 84, "plot_sync_done"},
      {T::plot_sync_response, 85, "plot_sync_response"},
      {T::none_response, 91, "none_response"},
      {T::respond_cost_info, 107, "respond_cost_info"},
      {T::error, 255, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_type_value(c.type), c.number);
    EXPECT_EQ(message_type_name(c.type), c.name);
    EXPECT_EQ(message_type_from_value(c.number), c.type);
    EXPECT_EQ(message_type_from_name(c.name), c.type);
  }
  EXPECT_EQ(to_string(T::request_fee_estimates), "ProtocolMessageTypes.request_fee_estimates");
}

TEST(ProtocolMessageTypes, NumbersWithoutMemberDoNotConvert) {
  // The list takes in the gaps 2 and 4, both sides of the byte range and values between 107 and
  // 255. Cut down to a byte, -1 would become 255 and pass for error.
  for (std::int64_t number : {0, 2, 4, 108, 200, 254, 256, -1}) {
    SCOPED_TRACE(number);
    EXPECT_FALSE(message_type_from_value(number).has_value());
  }
  EXPECT_THROW(message_type_from_value_or_throw(2), ruvo::ValueError);
  EXPECT_THROW(message_type_from_name_or_throw("no_such_type"), ruvo::KeyError);
  EXPECT_FALSE(message_type_from_name("Handshake").has_value());
}

TEST(ProtocolMessageTypes, WalkingGivesEveryMemberInDeclarationOrder) {
  const auto all = all_message_types();
  ASSERT_EQ(all.size(), 106u);
  EXPECT_EQ(all.front(), T::handshake);
  EXPECT_EQ(all.back(), T::error);
  // Gives a zero-based index, or the array size if the type is missing. respond_peers is at 41, so
  // none_response must be at 42.
  const auto position = [&](T type) { return std::find(all.begin(), all.end(), type) - all.begin(); };
  EXPECT_EQ(position(T::none_response), position(T::respond_peers) + 1);
  EXPECT_EQ(position(T::plot_sync_start), position(T::respond_plots) + 1);
  EXPECT_EQ(position(T::coin_state_update), position(T::plot_sync_response) + 1);
  // The values are 1, 3, 5..107 and 255, each once.
  std::set<int> values;
  // A set drops duplicates, so a number used twice would leave fewer than 106 values.
  for (auto type : all) values.insert(message_type_value(type));
  std::set<int> expected{1, 3, 255};
  // 5 to 107 are 103 numbers; with 1, 3 and 255 they make 106, the size checked above.
  for (int v = 5; v <= 107; ++v) expected.insert(v);
  EXPECT_EQ(values, expected);
}

}  // namespace
}  // namespace ruvo::protocols
