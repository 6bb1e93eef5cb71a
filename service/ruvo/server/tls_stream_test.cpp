// The readiness-driven TLS stream over real TLS on loopback: data both ways
// with reads and writes outstanding at once, handshakes that must fail, the
// ends of a connection, the expiry and cancellation.

#include "ruvo/server/tls_stream.hpp"

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/io_test_loop.hpp"
#include "support/tls_fixture.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using quorvex::test::eventually;
using quorvex::test::run_to_end;

// The fixture is built on the first call and then shared by every test in the process, so the
// contexts of both sides and the CA certificate come from one and the same object.
const quorvex::test::TlsFixture& tls() {
  static const quorvex::test::TlsFixture fixture;
  return fixture;
}

// The values run from 0 to 250. 251 is prime, so the sequence repeats only every 251 bytes, which
// does not divide a record's 16384: a lost or swapped record shows as a mismatch. Seed 10 gives
// 10, 141, then 272 % 251 = 21.
std::vector<unsigned char> pattern(std::size_t size, unsigned seed) {
  std::vector<unsigned char> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed) % 251);
  return out;
}

// Runs `work` beside the caller; `done` turns true when it has ended.
void beside(asio::io_context& io, std::function<asio::awaitable<void>()> work, bool& done,
            std::exception_ptr& failure) {
  // The frame keeps `work` (and what it captured) alive while it runs.
  auto keeper = [](std::function<asio::awaitable<void>()> kept) -> asio::awaitable<void> { co_await kept(); };
  // `done` turns true after an exception too, so callers look at `failure` once the wait is over.
  // Both are held by reference and must outlive the coroutine, which is why callers wait for
  // `done` before their own frame ends.
  asio::co_spawn(io, keeper(std::move(work)), [&done, &failure](std::exception_ptr e) {
    failure = e;
    done = true;
  });
}

// A client and a server stream joined over loopback TCP; the test decides
// what runs over them.
class TlsStreamTest : public ::testing::Test {
 public:
  // Connects TCP; no TLS yet.
  asio::awaitable<void> connect_tcp() {
    // The streams are built from the contexts as they stand here, so a case that changes a context
    // must do so before this call. In a looped test emplace also destroys the streams of the
    // previous case.
    server.emplace(io.get_executor(), server_tls);
    client.emplace(io.get_executor(), client_tls);
    bool accepted = false;
    std::exception_ptr failure;
    beside(
        io,
        [this]() -> asio::awaitable<void> {
          // Only the socket inside the server's state is replaced. The BIO reaches the socket
          // through that state, so the SSL object made earlier works on the accepted connection.
          server->socket() = co_await acceptor.async_accept(asio::use_awaitable);
        },
        accepted, failure);
    // The acceptor listens from its construction, so the connect can succeed before the accept has
    // delivered its socket. The wait below closes that gap; without it a handshake could start on
    // a server socket that is not open yet.
    co_await client->async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    const auto accept_done = [&] { return accepted; };
    EXPECT_TRUE(co_await eventually(accept_done, 5000ms));
    if (failure) std::rethrow_exception(failure);
  }

  // Both handshakes at once; the outcomes of client and server.
  asio::awaitable<std::pair<error_code, error_code>> handshake_both() {
    // These locals are written by the coroutine started below, so this frame must not end before
    // `server_done` is true.
    error_code server_outcome;
    bool server_done = false;
    std::exception_ptr failure;
    beside(
        io,
        [&]() -> asio::awaitable<void> {
          // Each side waits for the other's messages, so the two handshakes must overlap: awaiting
          // one before starting the other would never end. as_tuple keeps a refusal as a value,
          // which the failure tests need.
          auto [ec] = co_await server->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
          server_outcome = ec;
        },
        server_done, failure);
    auto [client_outcome] =
        co_await client->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    const auto handshake_done = [&] { return server_done; };
    EXPECT_TRUE(co_await eventually(handshake_done, 5000ms));
    co_return std::pair{client_outcome, server_outcome};
  }

  // The checks are EXPECT because gtest's ASSERT macros use a plain return, which a coroutine does
  // not allow. After a failed handshake the test body therefore still goes on.
  asio::awaitable<void> connect() {
    co_await connect_tcp();
    const auto [client_outcome, server_outcome] = co_await handshake_both();
    EXPECT_FALSE(client_outcome) << client_outcome.message();
    EXPECT_FALSE(server_outcome) << server_outcome.message();
  }

  void run(const std::function<asio::awaitable<void>()>& body) { run_to_end(io, body, 20s); }

  // Members are destroyed in reverse order, so the io_context comes first: the acceptor and the
  // streams hold sockets that belong to it.
  asio::io_context io;
  asio::ssl::context server_tls = tls().server_context();
  asio::ssl::context client_tls = tls().client_context();
  // Port 0 lets the system pick a free port, which connect_tcp reads back through
  // local_endpoint().
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Optional because a stream cannot be built without its context, and because each connect_tcp()
  // puts a new one in place.
  std::optional<TlsStream> server;
  std::optional<TlsStream> client;
};

// Sizes around one record, and far more than the socket buffers hold, sent
// as a small head and a body (as a WebSocket frame goes out) while the same
// stream reads what the other side sends at the same time.
struct TransferCase {
  const char* name;
  // May be 0: the write then starts with an empty buffer, which write_source skips.
  std::size_t head;
  std::size_t body;
};

// gtest finds this by argument-dependent lookup; without it a failing case would be printed as the
// raw bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class TlsStreamTransfer : public TlsStreamTest, public ::testing::WithParamInterface<TransferCase> {};

// The two ends call this with their seeds mirrored, so what one sends is what the other expects.
// `done` is set only at the very end and stays false when a read or write throws. The reference
// parameters must outlive the coroutine.
asio::awaitable<void> send_and_receive(TlsStream& stream, const TransferCase& c, unsigned out_seed,
                                       unsigned in_seed, bool& done, asio::io_context& io) {
  const auto head = pattern(c.head, out_seed);
  const auto body = pattern(c.body, out_seed + 1);
  std::vector<unsigned char> received(c.head + c.body);
  bool write_done = false;
  std::exception_ptr write_failure;
  // The write runs beside the read because both ends send at once: with 4 MiB each way, two ends
  // that wrote first and read later would both stall on full socket buffers.
  beside(
      io,
      [&]() -> asio::awaitable<void> {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
        co_await asio::async_write(stream, parts, asio::use_awaitable);
      },
      write_done, write_failure);
  co_await asio::async_read(stream, asio::buffer(received), asio::use_awaitable);
  // The write still refers to `head`, `body` and `write_done` in this frame, so it has to end
  // before the frame does.
  const auto written = [&] { return write_done; };
  EXPECT_TRUE(co_await eventually(written, 10000ms));
  if (write_failure) std::rethrow_exception(write_failure);
  auto expected = pattern(c.head, in_seed);
  const auto expected_body = pattern(c.body, in_seed + 1);
  expected.insert(expected.end(), expected_body.begin(), expected_body.end());
  EXPECT_TRUE(received == expected);
  done = true;
}

TEST_P(TlsStreamTransfer, ArrivesWholeBothWaysAtOnce) {
  const TransferCase c = GetParam();
  run([&]() -> asio::awaitable<void> {
    co_await connect();
    bool server_done = false;
    bool client_done = false;
    std::exception_ptr failure;
    bool spawned_done = false;
    // `spawned_done` reports that the server side ended, even by an exception, while `server_done`
    // says it reached its last line. Hence the wait on the first and the check of the second.
    beside(
        io, [&]() -> asio::awaitable<void> { co_await send_and_receive(*server, c, 10, 20, server_done, io); },
        spawned_done, failure);
    co_await send_and_receive(*client, c, 20, 10, client_done, io);
    const auto both = [&] { return spawned_done; };
    EXPECT_TRUE(co_await eventually(both, 10000ms));
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(server_done && client_done);
  });
}

// One byte has an empty head. 14 + 16384 is 14 bytes more than a record holds, so the payload
// spills into a second one. A head of 20000 is larger than a record and goes to OpenSSL from its
// own buffer, not through the scratch. The names become part of the test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, TlsStreamTransfer,
                         ::testing::Values(TransferCase{"one_byte", 0, 1}, TransferCase{"header_and_small", 10, 100},
                                           TransferCase{"header_and_one_record", 14, 16384},
                                           TransferCase{"header_and_four_mib", 14, 4 << 20},
                                           TransferCase{"large_head_and_body", 20000, 30000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The records that reach `ssl` carrying application data.
void count_data_records(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
  // OpenSSL reports each record header separately, and its first byte is the record type. Under
  // TLS 1.3 encrypted handshake records carry the application data type as well, so the callback
  // is to be installed only after the handshake.
  if (write_p || content_type != SSL3_RT_HEADER || len < 1) return;
  if (static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA) ++*static_cast<int*>(arg);
}

TEST_F(TlsStreamTest, SmallHeadTravelsInTheRecordOfItsBody) {
  struct Case {
    std::size_t head;
    std::size_t body;
    int records;
  };
  // Sent apart, the head would take a record of its own.
  const Case cases[] = {{10, 100, 1}, {14, 40000, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    run([&]() -> asio::awaitable<void> {
      co_await connect();
      int records = 0;
      SSL_set_msg_callback(server->native_handle(), count_data_records);
      SSL_set_msg_callback_arg(server->native_handle(), &records);
      const auto head = pattern(c.head, 1);
      const auto body = pattern(c.body, 2);
      const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(body)};
      // Nothing reads while this write runs, so a case must be small enough for the socket buffers
      // to take it whole.
      co_await asio::async_write(*client, parts, asio::use_awaitable);
      std::vector<unsigned char> received(c.head + c.body);
      co_await asio::async_read(*server, asio::buffer(received), asio::use_awaitable);
      EXPECT_EQ(records, c.records);
      // The callback argument points to `records`, which ends with this coroutine, while the
      // server stream lives on until the next case or the end of the test.
      SSL_set_msg_callback(server->native_handle(), nullptr);
    });
  }
}

TEST_F(TlsStreamTest, HandshakeFailsCleanlyWhenTrustIsMissing) {
  struct Case {
    const char* name;
    std::function<void(TlsStreamTest&)> setup;
  };
  const Case cases[] = {
      {"client_does_not_trust_the_server_ca",
       [](TlsStreamTest& t) { t.client_tls = quorvex::test::TlsFixture::untrusting_client_context(); }},
      {"server_requires_a_certificate_the_client_lacks",
       [](TlsStreamTest& t) {
         // verify_peer makes the server ask for a certificate; the second flag turns a missing one
         // into a failure and has no effect without the first.
         t.server_tls.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
         t.server_tls.add_certificate_authority(asio::buffer(tls().ca_cert_pem()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case changed one of the contexts, so both are made afresh. The setup must come
    // before connect_tcp, which builds the streams from them.
    server_tls = tls().server_context();
    client_tls = tls().client_context();
    c.setup(*this);
    run([&]() -> asio::awaitable<void> {
      co_await connect_tcp();
      auto [client_outcome, server_outcome] = co_await handshake_both();
      if (!client_outcome) {
        // TLS 1.3: the client learns of the refusal on its first read.
        std::array<unsigned char, 16> buffer{};
        auto [read_ec, n] = co_await client->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        (void)n;
        client_outcome = read_ec;
      }
      EXPECT_TRUE(client_outcome);
      EXPECT_TRUE(server_outcome);
      // Both sides must fail, but only one has to name a TLS error: the other may see no more than
      // the end of the connection.
      EXPECT_TRUE(client_outcome.category() == asio::error::get_ssl_category() ||
                  server_outcome.category() == asio::error::get_ssl_category())
          << client_outcome.message() << " / " << server_outcome.message();
    });
  }
}

TEST_F(TlsStreamTest, ReadsReportHowThePeerEnded) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify_then_tcp_end", true, asio::error::eof},
      {"tcp_end_alone", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      co_await connect();
      error_code read_outcome;
      bool read_done = false;
      std::exception_ptr failure;
      beside(
          io,
          [&]() -> asio::awaitable<void> {
            std::array<unsigned char, 64> buffer{};
            auto [ec, n] = co_await server->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            (void)n;
            read_outcome = ec;
            // Our own close_notify answers the peer's.
            if (ec == asio::error::eof) {
              // The client's async_shutdown below waits for this answer, so without it the
              // close_notify case would not get past that call.
              auto [shutdown_ec] = co_await server->async_shutdown(asio::as_tuple(asio::use_awaitable));
              EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
            }
          },
          read_done, failure);
      if (c.close_notify) {
        auto [shutdown_ec] = co_await client->async_shutdown(asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
      }
      // A FIN (closing outright could answer unread session tickets with a
      // reset).
      client->socket().shutdown(asio::ip::tcp::socket::shutdown_send);
      const auto ended = [&] { return read_done; };
      EXPECT_TRUE(co_await eventually(ended, 5000ms));
      EXPECT_EQ(read_outcome, c.expected) << read_outcome.message();
    });
  }
}

TEST_F(TlsStreamTest, ExpiryEndsAStalledHandshakeWithTimeout) {
  run([&]() -> asio::awaitable<void> {
    co_await connect_tcp();
    // The client never starts its handshake.
    server->expires_after(100ms);
    // The handshake waits for the client's first message, and the client's socket stays open and
    // silent, so only the expiry can end the wait. It closes the socket, and the aborted wait is
    // reported as a timeout.
    auto [ec] = co_await server->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, boost::beast::error::timeout) << ec.message();
    EXPECT_FALSE(server->is_open());
  });
}

TEST_F(TlsStreamTest, ClearedOrReplacedExpiryLeavesTheConnectionAlone) {
  run([&]() -> asio::awaitable<void> {
    co_await connect();
    // The second call comes with no suspension in between, so the 20 ms expiry must be dropped by
    // replacement; the client's is dropped by expires_never.
    server->expires_after(20ms);
    server->expires_after(10s);
    client->expires_after(20ms);
    client->expires_never();
    std::array<unsigned char, 4> buffer{};
    bool read_done = false;
    std::exception_ptr failure;
    beside(
        io,
        [&]() -> asio::awaitable<void> { co_await asio::async_read(*server, asio::buffer(buffer), asio::use_awaitable); },
        read_done, failure);
    // Well past the 20 ms of both dropped expiries: had either still been in force, its socket
    // would be closed by now and the read ended.
    co_await quorvex::test::pause(150ms);
    EXPECT_FALSE(read_done);
    const auto data = pattern(4, 7);
    co_await asio::async_write(*client, asio::buffer(data), asio::use_awaitable);
    const auto ended = [&] { return read_done; };
    EXPECT_TRUE(co_await eventually(ended, 5000ms));
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    // Otherwise the 10 s timer would remain pending work on the io_context after the body ends.
    server->expires_never();
  });
}

TEST_F(TlsStreamTest, CancelledReadLeavesTheStreamUsable) {
  run([&]() -> asio::awaitable<void> {
    co_await connect();
    asio::cancellation_signal cancel;
    std::array<unsigned char, 8> buffer{};
    error_code first_outcome;
    bool read_done = false;
    std::exception_ptr failure;
    beside(
        io,
        [&]() -> asio::awaitable<void> {
          // The slot belongs to this one read, so the signal cancels it and nothing else on the
          // stream. `cancel` has to outlive the read.
          auto token = asio::bind_cancellation_slot(cancel.slot(), asio::as_tuple(asio::use_awaitable));
          auto [ec, n] = co_await server->async_read_some(asio::buffer(buffer), token);
          (void)n;
          first_outcome = ec;
        },
        read_done, failure);
    // Gives the read time to reach its wait on the socket; a signal emitted before a handler sits
    // in the slot would be lost.
    co_await quorvex::test::pause(20ms);
    // The cancellation ends a readiness wait, not an OpenSSL call, so no record is left half taken
    // and the TLS state stays in step with the peer. Composed operations accept terminal
    // cancellation by default.
    cancel.emit(asio::cancellation_type::terminal);
    const auto ended = [&] { return read_done; };
    EXPECT_TRUE(co_await eventually(ended, 5000ms));
    EXPECT_EQ(first_outcome, asio::error::operation_aborted);
    const auto data = pattern(8, 3);
    co_await asio::async_write(*client, asio::buffer(data), asio::use_awaitable);
    // Reads on the same stream again: all 8 bytes must arrive, so the cancelled read may not have
    // swallowed any.
    co_await asio::async_read(*server, asio::buffer(buffer), asio::use_awaitable);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
  });
}

}  // namespace
}  // namespace ruvo::server
