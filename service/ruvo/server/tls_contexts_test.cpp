/*
 * Checks the TLS contexts by running real handshakes over loopback with certificates generated for
 * the suite. Suite setup writes the shared files once, and each test builds contexts from them by
 * name. One helper runs a handshake and reports the error of each side; another carries a session
 * from one connection to the next to test resumption. Both drive a server and a client coroutine
 * on a private io_context, so a test simply blocks until the connection is over. The last tests
 * cover bad input files and the node id.
 */
#include "ruvo/server/tls_contexts.hpp"

#include <fstream>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/error_kinds.hpp"
#include "ruvo/ssl/create_ssl.hpp"
#include "support/test_paths.hpp"

namespace ruvo::server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using quorvex::test::TempDir;

// Two CAs, each with a node pair, written once for the whole suite.
class TlsContexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // Writes `ca.crt`, `ca.key`, `ca_node.crt` and `ca_node.key`, then the same four for `other`.
    // The tests rely on this naming to combine one CA with the other's node pair.
    for (const char* ca : {"ca", "other"}) {
      ssl::make_ca_cert(path(std::string(ca) + ".crt"), path(std::string(ca) + ".key"));
      // The signing call takes the CA as bytes, so the files just written are read back.
      std::ifstream crt(path(std::string(ca) + ".crt"), std::ios::binary), key(path(std::string(ca) + ".key"), std::ios::binary);
      const ruvo::Bytes crt_bytes((std::istreambuf_iterator<char>(crt)), {});
      const ruvo::Bytes key_bytes((std::istreambuf_iterator<char>(key)), {});
      ssl::generate_ca_signed_cert(crt_bytes, key_bytes, path(std::string(ca) + "_node.crt"),
                                   path(std::string(ca) + "_node.key"));
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path path(const std::string& name) { return dir_->path() / name; }

  // `ca` selects the CA that peers are verified against, `node` the pair this side presents. Each
  // call makes a fresh context that shares no session state with earlier ones.
  static asio::ssl::context server(const std::string& ca = "ca", const std::string& node = "ca_node") {
    return ssl_context_for_server(path(ca + ".crt"), path(ca + ".key"), path(node + ".crt"), path(node + ".key"));
  }
  static asio::ssl::context client(const std::string& ca = "ca", const std::string& node = "ca_node") {
    return ssl_context_for_client(path(ca + ".crt"), path(ca + ".key"), path(node + ".crt"), path(node + ".key"));
  }

  // A server that presents a node certificate and asks for no client
  // certificate (to try connecting contexts against).
  static asio::ssl::context plain_server(const std::string& node) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.use_certificate_chain_file(path(node + ".crt").string());
    context.use_private_key_file(path(node + ".key").string(), asio::ssl::context::pem);
    return context;
  }

  struct Outcome {
    boost::system::error_code server;
    boost::system::error_code client;
    // Both sides must be free of errors: in TLS 1.3 the client can finish before the server has
    // judged its certificate, so the client's code alone may look like success.
    bool ok() const { return !server && !client; }
  };

  // One TLS handshake over loopback.
  static Outcome handshake(asio::ssl::context& server_context, asio::ssl::context& client_context,
                           std::optional<std::string> sni = std::nullopt) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is read back for the client. The acceptor
    // already listens here, so the client may connect before the accept is started.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    Outcome outcome;
    auto server_side = [&]() -> asio::awaitable<void> {
      asio::ssl::stream<asio::ip::tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable),
                                                     server_context);
      // The tuple form returns a refused handshake as a code to record instead of throwing it out
      // of the coroutine.
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                  asio::as_tuple(asio::use_awaitable));
      outcome.server = ec;
      if (!ec) {
        // Let the client finish reading the session tickets before closing.
        char byte;
        co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      asio::ssl::stream<asio::ip::tcp::socket> stream(io, client_context);
      const asio::ip::tcp::endpoint server_endpoint(asio::ip::make_address("127.0.0.1"), port);
      co_await stream.next_layer().async_connect(server_endpoint, asio::use_awaitable);
      // The name travels in the client's first handshake message, so it has to be set before the
      // handshake starts.
      if (sni) SSL_set_tlsext_host_name(stream.native_handle(), sni->c_str());
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
      outcome.client = ec;
      if (!ec) {
        // A server that refuses our certificate says so after the handshake (TLS 1.3).
        const char byte = 'x';
        co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }
      // Closes the TCP socket without a TLS shutdown. This also ends a server still waiting in its
      // read, whose result is ignored.
      stream.next_layer().close();
    };
    // The lambdas must stay named locals: their coroutines reach the captures through the closure
    // objects, which have to live until the run below is over.
    asio::co_spawn(io, server_side(), asio::detached);
    asio::co_spawn(io, client_side(), asio::detached);
    // Returns as soon as both coroutines have ended; the 20 seconds only bound a connection that
    // hangs.
    io.run_for(std::chrono::seconds(20));
    return outcome;
  }

  struct Session {
    bool ok = false;
    bool resumed = false;
    // Owns one reference to the session. The deleter is a plain function pointer, so it has to be
    // supplied even while the pointer is null.
    std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> kept{nullptr, SSL_SESSION_free};
  };

  // One connection whose client offers `offer` (when given). The server
  // sends a byte after the handshake, so that the client reads its session
  // ticket; the client keeps a copy of its session for the next connection.
  static Session connect_offering(asio::ssl::context& server_context, asio::ssl::context& client_context,
                                  SSL_SESSION* offer) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    Session session;
    // Stays false unless the server completes both its handshake and its write, so an early exit
    // counts as failure.
    bool server_ok = false;
    auto server_side = [&]() -> asio::awaitable<void> {
      asio::ssl::stream<asio::ip::tcp::socket> stream(co_await acceptor.async_accept(asio::use_awaitable),
                                                     server_context);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const char byte = 'x';
      auto [write_error, written] =
          co_await asio::async_write(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)written;
      server_ok = !write_error;
    };
    auto client_side = [&]() -> asio::awaitable<void> {
      asio::ssl::stream<asio::ip::tcp::socket> stream(io, client_context);
      const asio::ip::tcp::endpoint server_endpoint(asio::ip::make_address("127.0.0.1"), port);
      co_await stream.next_layer().async_connect(server_endpoint, asio::use_awaitable);
      // The session must be offered before the handshake. OpenSSL takes its own reference, so the
      // caller still owns `offer`.
      if (offer) SSL_set_session(stream.native_handle(), offer);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      char byte;
      auto [read_error, read] = co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)read;
      session.ok = !read_error;
      session.resumed = SSL_session_reused(stream.native_handle()) == 1;
      // The stream only lends its session, so a duplicate is kept that outlives it. This comes
      // after the read because a TLS 1.3 ticket arrives after the handshake; a copy taken earlier
      // could hold nothing to resume with.
      session.kept.reset(SSL_SESSION_dup(SSL_get0_session(stream.native_handle())));
      stream.next_layer().close();
    };
    asio::co_spawn(io, server_side(), asio::detached);
    asio::co_spawn(io, client_side(), asio::detached);
    io.run_for(std::chrono::seconds(20));
    session.ok = session.ok && server_ok;
    return session;
  }

  // Static because the suite-level setup and teardown run without a fixture object.
  static TempDir* dir_;
};

TempDir* TlsContexts::dir_ = nullptr;

TEST_F(TlsContexts, NodeContextsAcceptTheirCa) {
  auto s = server();
  auto c = client();
  EXPECT_TRUE(handshake(s, c).ok());
  // The certificate's names play no part.
  auto c2 = client();
  EXPECT_TRUE(handshake(s, c2, std::string("somewhere.else")).ok());
}

TEST_F(TlsContexts, ServerRefusesClientsOutsideItsCa) {
  auto s = server();
  // No certificate at all.
  asio::ssl::context bare(asio::ssl::context::tls_client);
  bare.load_verify_file(path("ca.crt").string());
  bare.set_verify_mode(asio::ssl::verify_peer);
  // `bare` trusts the server's CA, so the missing client certificate is what makes this handshake
  // fail.
  EXPECT_FALSE(handshake(s, bare).ok());
  // A certificate of another CA (the client itself trusts the server).
  auto foreign = ssl_context_for_client(path("ca.crt"), path("ca.key"), path("other_node.crt"), path("other_node.key"));
  EXPECT_FALSE(handshake(s, foreign).ok());
  // A client limited to TLS 1.1.
  auto old = client();
  // The client's range becomes TLS 1.0 to 1.1, wholly below the server's minimum of 1.2, which
  // leaves no common version.
  SSL_CTX_set_min_proto_version(old.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(old.native_handle(), TLS1_1_VERSION);
  EXPECT_FALSE(handshake(s, old).ok());
}

TEST_F(TlsContexts, ServerResumesTheSessionsItIssued) {
  // Both versions are tried because they deliver tickets differently: TLS 1.2 within the
  // handshake, TLS 1.3 after it. Capping the client is enough to select 1.2, since its minimum is
  // 1.2 already.
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    auto s = server();
    auto c = client();
    SSL_CTX_set_max_proto_version(c.native_handle(), version);
    const Session first = connect_offering(s, c, nullptr);
    // Stops the test here on failure, because the next connection needs the session kept by this
    // one.
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.resumed);
    // A client offering its session back (as real clients do) is served.
    const Session second = connect_offering(s, c, first.kept.get());
    EXPECT_TRUE(second.ok);
    EXPECT_TRUE(second.resumed);
    // Another server made from the same files resumes nothing of this one.
    auto other_server = server();
    // Ticket keys belong to a server context, so this server cannot decrypt the ticket. It falls
    // back to a full handshake: the connection succeeds, but is not resumed.
    const Session elsewhere = connect_offering(other_server, c, second.kept.get());
    EXPECT_TRUE(elsewhere.ok);
    EXPECT_FALSE(elsewhere.resumed);
  }
}

TEST_F(TlsContexts, ClientRefusesServersOutsideItsCa) {
  auto foreign_server = plain_server("other_node");
  auto c = client();
  const Outcome outcome = handshake(foreign_server, c);
  // Looks at the client's code alone, since the refusal has to come from the client; this server
  // asks for no certificate and has nothing to object to.
  EXPECT_TRUE(outcome.client);
}

TEST_F(TlsContexts, RootChecksTheNameThePoolVariantDoesNot) {
  auto s = plain_server("ca_node");
  auto root = ssl_context_for_root(path("ca.crt"));
  // The chain is valid here, so only the name can fail: the certificate does not carry
  // `pool.example`. The next handshake uses the same files with a name it does carry.
  EXPECT_FALSE(handshake(s, root, std::string("pool.example")).ok());
  auto root2 = ssl_context_for_root(path("ca.crt"));
  EXPECT_TRUE(handshake(s, root2, std::string(ssl::kNodeCertificateDnsName)).ok());

  auto pool = pool_ssl_context_for_root(path("ca.crt"));
  EXPECT_TRUE(handshake(s, pool, std::string("pool.example")).ok());
  auto pool_no_name = pool_ssl_context_for_root(path("ca.crt"), false);
  // Without an announced name the root context would refuse; the pool variant has no name callback
  // and accepts.
  EXPECT_TRUE(handshake(s, pool_no_name).ok());
  // Another CA's server is refused by the pool variant too.
  auto other = plain_server("other_node");
  auto pool2 = pool_ssl_context_for_root(path("ca.crt"));
  EXPECT_TRUE(handshake(other, pool2).client);
}

TEST_F(TlsContexts, MissingOrMismatchedFilesFail) {
  // The file's existence is checked before Asio loads it, hence a filesystem error and not an
  // OpenSSL one.
  EXPECT_THROW(pool_ssl_context_for_root(path("missing.crt")), fs::filesystem_error);
  // Both files exist and are valid PEM; only the pairing is wrong, which shows when the key is
  // loaded after the certificate.
  EXPECT_THROW(ssl_context_for_server(path("ca.crt"), path("ca.key"), path("ca_node.crt"), path("other_node.key")),
               boost::system::system_error);
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and
  // closed before the next line reads the file.
  std::ofstream(path("junk.crt")) << "not a certificate";
  EXPECT_THROW(pool_ssl_context_for_root(path("junk.crt")), boost::system::system_error);
}

TEST_F(TlsContexts, NodeIdIsTheDerHash) {
  const qvrx_rs::bytes32 id = calculate_node_id(path("ca_node.crt"));
  // SHA-256 over the DER form, whatever the PEM line breaks.
  std::ifstream in(path("ca_node.crt"), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the output buffer itself, which is why it is released with
  // OPENSSL_free below.
  const int length = i2d_X509(cert, &der);
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(der, static_cast<size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  EXPECT_EQ(id, qvrx_rs::bytes32(digest));

  // The same certificate with 76-character lines instead of 64.
  std::string body;
  const std::string begin = "-----BEGIN CERTIFICATE-----\n", end = "-----END CERTIFICATE-----\n";
  // Cuts off the marker lines and drops the line breaks, leaving the base64 text as one run. This
  // relies on the file holding exactly one certificate with no text around it.
  for (char ch : pem.substr(begin.size(), pem.size() - begin.size() - end.size()))
    if (ch != '\n') body += ch;
  std::string rewrapped = begin;
  // The last line may be shorter: a body of 200 characters gives lines of 76, 76 and 48, as substr
  // stops at the end.
  for (std::size_t i = 0; i < body.size(); i += 76) rewrapped += body.substr(i, 76) + "\n";
  rewrapped += end;
  std::ofstream(path("rewrapped.crt")) << rewrapped;
  EXPECT_EQ(calculate_node_id(path("rewrapped.crt")), id);

  EXPECT_THROW(calculate_node_id(path("nothing.crt")), fs::filesystem_error);
  std::ofstream(path("plain.txt")) << "hello";
  // The file opens but holds no PEM block, so the error differs from that of the missing file
  // above.
  EXPECT_THROW(calculate_node_id(path("plain.txt")), ruvo::ValueError);
}

}  // namespace
}  // namespace ruvo::server
