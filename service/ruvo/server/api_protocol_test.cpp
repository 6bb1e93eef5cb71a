/*
 * Tests the handler registry through a small API class whose handlers cover the different
 * parameter and return forms. The table is built once and shared by the tests that read it, while
 * the failure test fills a registry of its own. The last test calls entries directly and runs the
 * returned operations on an io_context, which separates what happens in the call from what happens
 * once the coroutine runs.
 */
#include "ruvo/server/api_protocol.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ruvo/protocols/harvester_protocol.hpp"
#include "ruvo/server/peer_connection.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using protocols::Message;
using T = protocols::ProtocolMessageTypes;

// The harvester's five registrations, with records of the general vocabulary.
class Harvester final : public ApiProtocol {
 public:
  asio::awaitable<void> harvester_handshake(protocols::HarvesterHandshake, PeerConnection&) { co_return; }
  asio::awaitable<void> new_signage_point_harvester(protocols::NewSignagePointHarvester new_challenge,
                                                    PeerConnection&) {
    last_challenge = new_challenge;
    co_return;
  }
  asio::awaitable<std::optional<Message>> request_signatures(protocols::RequestSignatures) { co_return std::nullopt; }
  // Returns a plain Message, so the registry has to wrap it into the optional result that the
  // caller receives. The counter shows whether the body ran at all.
  asio::awaitable<Message> request_plots(protocols::RequestPlots) {
    ++plots_requests;
    co_return protocols::make_msg(T::respond_plots, protocols::RespondPlots{});
  }
  asio::awaitable<void> plot_sync_response(protocols::PlotSyncResponse response, ruvo::ByteView response_bytes) {
    // Copied because the view does not own its bytes, and the test compares them after the handler
    // has finished.
    last_bytes.assign(response_bytes.begin(), response_bytes.end());
    (void)response;
    co_return;
  }
  // Registered under another type than its name.
  asio::awaitable<void> farm_new_block(protocols::RequestPlots) { co_return; }

  static const ApiMetadata& class_metadata() {
    // Built on the first call and kept for the life of the program. from_bound_method reaches the
    // registry through this static function, so it has to be callable without an object.
    static const ApiMetadata metadata = ApiMetadata::of<Harvester>({
        RUVO_API_HANDLER(Harvester, harvester_handshake),
        RUVO_API_HANDLER(Harvester, new_signage_point_harvester),
        RUVO_API_HANDLER(Harvester, request_signatures, {.reply_types = {T::respond_signatures}}),
        RUVO_API_HANDLER(Harvester, request_plots),
        RUVO_API_HANDLER(Harvester, plot_sync_response),
        RUVO_API_HANDLER(Harvester, farm_new_block, {.execute_task = true, .request_type = T::new_peak}),
    });
    return metadata;
  }
  const Logger& log() const override { return log_; }
  const ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

  std::optional<protocols::NewSignagePointHarvester> last_challenge;
  ruvo::Bytes last_bytes;
  int plots_requests = 0;

 private:
  Logger log_ = ruvo::get_logger("test.harvester_api");
};

TEST(ApiRegistry, DerivesEachEntryFromItsHandler) {
  const auto& registry = Harvester::class_metadata();
  struct Case {
    T type;
    const char* method;
    const char* record;
    bool peer_required;
    bool bytes_required;
    bool execute_task;
    std::vector<T> replies;
  };
  // The flags follow from the parameter lists: plot_sync_response has two parameters and the
  // second is a ByteView, so bytes are required and a peer is not. In the last row the type and
  // the method name differ because request_type was given.
  const Case cases[] = {
      {T::harvester_handshake, "harvester_handshake", "HarvesterHandshake", true, false, false, {}},
      {T::new_signage_point_harvester, "new_signage_point_harvester", "NewSignagePointHarvester", true, false, false, {}},
      {T::request_signatures, "request_signatures", "RequestSignatures", false, false, false, {T::respond_signatures}},
      {T::request_plots, "request_plots", "RequestPlots", false, false, false, {}},
      {T::plot_sync_response, "plot_sync_response", "PlotSyncResponse", false, true, false, {}},
      {T::new_peak, "farm_new_block", "RequestPlots", false, false, true, {}},
  };
  // Together with the search for each distinct type below, the equal size proves that no
  // additional entry was registered.
  EXPECT_EQ(registry.message_type_to_request().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const ApiRequest* entry = registry.find(c.type);
    // An assertion that ends the test, since the checks after it dereference the pointer.
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->request_type, c.type);
    EXPECT_EQ(entry->method_name, c.method);
    EXPECT_EQ(entry->message_class_name, c.record);
    EXPECT_EQ(entry->peer_required, c.peer_required);
    EXPECT_EQ(entry->bytes_required, c.bytes_required);
    EXPECT_EQ(entry->execute_task, c.execute_task);
    EXPECT_EQ(entry->reply_types, c.replies);
  }
  // A given request_type replaces the type derived from the name; it does not add a second entry.
  EXPECT_EQ(registry.find(T::farm_new_block), nullptr);
}

TEST(ApiRegistry, FromBoundMethodLooksUpByTheHandlersName) {
  EXPECT_EQ(ApiMetadata::from_bound_method<&Harvester::request_plots>().request_type, T::request_plots);
  // Registered under new_peak, but its name says farm_new_block, which has no entry.
  EXPECT_THROW(ApiMetadata::from_bound_method<&Harvester::farm_new_block>(), ruvo::KeyError);
}

TEST(ApiRegistry, RegistrationFailures) {
  ApiMetadata registry;
  registry.register_handler(RUVO_API_HANDLER(Harvester, request_plots));
  try {
    // The handler is a different one, but the clash is decided by message type alone, so it is
    // refused.
    registry.register_handler(RUVO_API_HANDLER(Harvester, farm_new_block, {.request_type = T::request_plots}));
    FAIL() << "a second handler for one type";
  } catch (const ruvo::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "request type already registered: ProtocolMessageTypes.request_plots");
  }
  // The first handler must still be in place after the refused registration.
  EXPECT_EQ(registry.find(T::request_plots)->method_name, "request_plots");
  // A handler whose name is no message type and that names none.
  EXPECT_THROW(registry.register_handler(api_handler<&Harvester::farm_new_block>("no_such_type")), ruvo::KeyError);

  ApiMetadata copied = registry.copy();
  EXPECT_EQ(copied, registry);
  // Added to the copy only: the original stays at one entry, and the two registries stop being
  // equal.
  copied.register_handler(RUVO_API_HANDLER(Harvester, request_signatures));
  EXPECT_EQ(registry.message_type_to_request().size(), 1u);
  EXPECT_NE(copied, registry);
}

TEST(ApiRegistry, CallingDecodesThePayloadFirst) {
  asio::io_context io;
  Harvester api;
  const auto& registry = Harvester::class_metadata();

  // A payload with one byte too many fails in the call itself: no handler runs.
  ruvo::Bytes payload;  // RequestPlots is empty
  // The record takes up no bytes, so decoding ends at position 0 of 1 and one byte is left over.
  payload.push_back(0);
  // No io_context is running here, so the exception can only come from the call and not from the
  // coroutine.
  EXPECT_ANY_THROW((void)registry.find(T::request_plots)->method(api, payload, nullptr));
  EXPECT_EQ(api.plots_requests, 0);

  std::optional<ApiResult> result;
  // The temporary payload is gone before io.run(), which is harmless here: the record was decoded
  // during the call and moved into the handler's by-value parameter. The callback writes to result
  // by reference, so result has to outlive the run.
  asio::co_spawn(io, registry.find(T::request_plots)->method(api, ruvo::Bytes{}, nullptr),
                 [&](std::exception_ptr, ApiResult r) { result = std::move(r); });
  // The bytes argument gets the payload as it came.
  const protocols::PlotSyncResponse response{{qvrx_rs::uint64(1), qvrx_rs::uint64(2), qvrx_rs::uint64(3)},
                                             qvrx_rs::int16(78), std::nullopt};
  // Kept in a named variable because this handler also receives a view of the payload and reads it
  // only during io.run().
  const auto bytes = util::to_bytes(response);
  asio::co_spawn(io, registry.find(T::plot_sync_response)->method(api, bytes, nullptr), asio::detached);
  io.run();
  // The outer optional tells that the operation completed, the inner one that the handler gave a
  // reply.
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ((*result)->type, protocols::message_type_value(T::respond_plots));
  EXPECT_EQ(api.plots_requests, 1);
  EXPECT_EQ(api.last_bytes, bytes);
  // A peer-required handler without its peer is refused.
  EXPECT_THROW((void)registry.find(T::harvester_handshake)
                   ->method(api, util::to_bytes(protocols::HarvesterHandshake{}), nullptr),
               ruvo::TypeError);
}

}  // namespace
}  // namespace ruvo::server
