// quorvex_pool_double: a pool server on loopback for trying the harvester
// out. Its certificates and key live in a private temporary folder of its
// own, removed when it ends; with --ca-dir it also puts a copy of its test CA
// as ca.crt into that folder (the service program reads ca.crt from its
// working folder) and takes it away again at the end. It listens and prints what it
// sees: logins, the plot list as synced, proofs per signage point (each
// checked) and signature answers. Once a harvester has synced its plots it
// sends a signage point every few seconds. Ctrl-C (SIGINT) or SIGTERM ends it.
// With --ca-cert and --ca-key (PEM files) its server certificate is signed by
// that CA instead of a test CA of its own: a service built with that CA file
// (the Windows package's ca.crt) trusts it.
//
//   quorvex_pool_double [--port N] [--ca-dir FOLDER] [--ca-cert FILE --ca-key FILE]
//                       [--interval SECONDS]
//
// The first line it prints is "listening on 127.0.0.1:<port>".

#include <chrono>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <system_error>
#include <optional>
#include <stdexcept>
#include <vector>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/pool_double/pool_double.hpp"
#include "support/pool_double/test_keys.hpp"
#include "support/test_paths.hpp"
#include "support/tls_fixture.hpp"

// g++ 12 at -O2 takes the inlined allocation of Asio's recycled coroutine
// frames for a mismatched one; the allocation and the release do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvex::test::PoolDouble;

void print(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
  std::cout << "[pool " << stamp << "] " << line << std::endl;
}

// A private folder (owner only) for the certificates and the server key.
class OwnFolder {
 public:
  OwnFolder() {
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  quorvex::test::TempDir folder_;
};

// The copy of the CA in the folder given, taken away at the end.
class CaCopy {
 public:
  CaCopy(const std::filesystem::path& ca, const std::filesystem::path& folder) : copy_(folder / "ca.crt") {
    std::filesystem::copy_file(ca, copy_, std::filesystem::copy_options::overwrite_existing);
  }
  ~CaCopy() {
    std::error_code ignored;
    std::filesystem::remove(copy_, ignored);
  }
  CaCopy(const CaCopy&) = delete;
  CaCopy& operator=(const CaCopy&) = delete;
  const std::filesystem::path& path() const { return copy_; }

 private:
  std::filesystem::path copy_;
};

int usage() {
  std::cerr << "usage: quorvex_pool_double [--port N] [--ca-dir FOLDER] [--ca-cert FILE --ca-key FILE]"
               " [--interval SECONDS]\n";
  return 2;
}

// The latest verified proof, if any.
std::optional<quorvex::test::ReceivedProof> latest_verified_proof(const PoolDouble& pool) {
  std::optional<quorvex::test::ReceivedProof> latest;
  for (const auto& record : pool.signage_points())
    for (const auto& proof : record.proofs)
      if (proof.verified) latest = proof;
  return latest;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks for a signature with the plot of `proof`.
asio::awaitable<void> ask_for_a_signature(PoolDouble& pool, quorvex::test::ReceivedProof proof) {
  std::vector<qvrx_rs::bytes32> messages(1, qvrx_rs::bytes32::from_hexstr(std::string(64, 'a')));
  (void)co_await pool.request_signatures(proof, std::move(messages), std::chrono::seconds(10));
}

// Signage points while a harvester is linked and has synced; a signature
// request now and then, and the plot list once per link.
asio::awaitable<void> drive(PoolDouble& pool, std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  int asked_plots_on_link = 0;
  for (int round = 1;; ++round) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
    if (!pool.connected() || pool.completed_syncs() == 0) continue;
    if (asked_plots_on_link != pool.links_served()) {
      asked_plots_on_link = pool.links_served();
      (void)co_await pool.request_plots(std::chrono::seconds(10));
    }
    co_await pool.send_signage_point(pool.make_signage_point());
    if (round % 3 != 0) continue;
    if (auto proof = latest_verified_proof(pool))
      asio::co_spawn(co_await asio::this_coro::executor, ask_for_a_signature(pool, std::move(*proof)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string ca_dir;
  std::string ca_cert;
  std::string ca_key;
  int interval = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoi(argv[++i]));
    } else if (arg == "--ca-dir") {
      ca_dir = argv[++i];
    } else if (arg == "--ca-cert") {
      ca_cert = argv[++i];
    } else if (arg == "--ca-key") {
      ca_key = argv[++i];
    } else if (arg == "--interval") {
      interval = std::stoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (ca_cert.empty() != ca_key.empty()) return usage();
  try {
    asio::io_context io;
    const quorvex::test::TlsFixture tls = ca_cert.empty()
        ? quorvex::test::TlsFixture()
        : quorvex::test::TlsFixture(read_file(ca_cert), read_file(ca_key));
    const OwnFolder own;
    tls.write_files(own.path());
    std::optional<CaCopy> ca_copy;
    if (!ca_dir.empty()) ca_copy.emplace(own.path() / "ca.crt", ca_dir);
    const std::filesystem::path ca_file = ca_copy ? ca_copy->path() : own.path() / "ca.crt";

    PoolDouble::Options options;
    options.port = port;
    options.farmer_public_keys = {quorvex::test::test_farmer_secret_key().get_g1()};
    options.pool_public_keys = {quorvex::test::test_pool_secret_key().get_g1()};
    options.farmer_secret_key = quorvex::test::test_farmer_secret_key();
    for (int index = 0; index < quorvex::test::kTestPlotKeyCount; ++index)
      options.plot_master_keys.push_back(quorvex::test::test_plot_master_key(index));
    options.report = print;
    PoolDouble pool(io, tls, options);
    print("listening on 127.0.0.1:" + std::to_string(pool.port()) + " (CA written to " + ca_file.string() + ")");

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& error, int) {
      if (error) return;
      print("stopping");
      pool.stop();
      io.stop();
    });
    asio::co_spawn(io, pool.serve(), asio::detached);
    asio::co_spawn(io, drive(pool, std::chrono::seconds(interval)), asio::detached);
    io.run();
  } catch (const std::exception& error) {
    std::cerr << "quorvex_pool_double: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}
