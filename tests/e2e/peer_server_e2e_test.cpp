// Peer servers as separate processes: quorvex_peer_node programs on loopback,
// with certificates of one test CA. The dialling node reaches the listener at
// 127.0.0.2, so that the listener's host can be banned (localhost never is).

#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/child_process.hpp"
#include "support/peer_node/peer_certificates.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace std::chrono_literals;
using quorvex::test::ChildProcess;

// Each test starts its nodes through node() and then follows them only by polling the text they
// print. A listener's port is read back from its output, and peers are recognised by the
// certificate digest from id_of(). The fixture owns every process it started until TearDown ends
// them.
class PeerServerE2E : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test may return early without ending its nodes.
  void TearDown() override {
    for (auto& node : nodes_) {
      node->send_signal(SIGTERM);
      node->wait_for_exit(10s);
    }
  }

  // The returned reference stays valid when later nodes are added, because the vector holds
  // pointers. The name also picks the output folder, so each node of a test needs its own.
  ChildProcess& node(const std::string& name, std::vector<std::string> extra) {
    ChildProcess::Spec spec;
    spec.program = QUORVEX_PEER_NODE_PATH;
    spec.args = {"--certs", certificates_.folder().string(), "--name", name};
    spec.args.insert(spec.args.end(), extra.begin(), extra.end());
    spec.output_folder = output_ / name;
    std::filesystem::create_directories(spec.output_folder);
    nodes_.push_back(std::make_unique<ChildProcess>(spec));
    return *nodes_.back();
  }

  // Waits until the node has printed `text`; false after 30 s or its end.
  static bool wait_for(ChildProcess& child, const std::string& text) {
    // Searches the whole output so far, so text printed before the call counts as well.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (child.standard_output().find(text) == std::string::npos) {
      if (!child.running() || std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  static std::string port_of(ChildProcess& child) {
    std::smatch match;
    const std::string out = child.standard_output();
    // The match keeps iterators into the searched string, so that string must be a named local.
    // "port 4711" gives "4711"; no match gives an empty string.
    if (!std::regex_search(out, match, std::regex("port ([0-9]+)"))) return {};
    return match[1];
  }

  std::string id_of(const std::string& name) {
    return quorvex::test::certificate_digest(certificates_.node(name).public_crt).hex();
  }

  quorvex::test::TempDir folder_;
  quorvex::test::TempDir output_;
  // Built from folder_'s path, so folder_ must stay declared before it.
  quorvex::test::PeerCertificates certificates_{folder_.path()};
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
};

TEST_F(PeerServerE2E, TwoProcessesKnowEachOtherByTheirCertificates) {
  const std::string a_id = id_of("a");
  const std::string b_id = id_of("b");
  ChildProcess& b = node("b", {"--port", "0"});
  ASSERT_TRUE(wait_for(b, "port ")) << b.standard_error();
  const std::string b_port = port_of(b);
  // Both dials name the same target: the first must succeed and the second must be turned down.
  ChildProcess& a = node("a", {"--port", "0", "--dial", "127.0.0.2:" + b_port, "--dial", "127.0.0.2:" + b_port});
  ASSERT_TRUE(wait_for(a, "dial 127.0.0.2:" + b_port + " true")) << a.standard_error();
  EXPECT_TRUE(wait_for(a, "connected " + b_id + " full_node out"));
  EXPECT_TRUE(wait_for(b, "connected " + a_id + " full_node in")) << b.standard_output();
  // The second dial of the same peer is a duplicate.
  EXPECT_TRUE(wait_for(a, "dial 127.0.0.2:" + b_port + " false"));

  a.send_signal(SIGTERM);
  EXPECT_EQ(a.wait_for_exit(15s), 0);
  EXPECT_TRUE(wait_for(b, "disconnected " + a_id));
  EXPECT_NE(a.standard_output().find("closed"), std::string::npos);
}

TEST_F(PeerServerE2E, APeerOfAnotherNetworkIsBannedAndNotRedialled) {
  ChildProcess& b = node("b", {"--port", "0"});
  ASSERT_TRUE(wait_for(b, "port ")) << b.standard_error();
  const std::string target = "127.0.0.2:" + port_of(b);
  ChildProcess& a = node("a", {"--network", "othernet", "--dial", target, "--dial", target});
  ASSERT_TRUE(wait_for(a, "dial " + target + " false")) << a.standard_error();
  const auto end = std::chrono::steady_clock::now() + 30s;
  // The first refusal alone would satisfy a search for one line, so this waits for two in a row.
  // On a timeout the loop just ends and the checks below decide.
  while (a.standard_output().find("dial " + target + " false\ndial " + target + " false") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(a.standard_error().find("Banning 127.0.0.2 for 10 seconds"), std::string::npos) << a.standard_error();
  // Shows that the second dial was refused because of the ban, not by another failed handshake.
  EXPECT_NE(a.standard_error().find("Peer 127.0.0.2 is still banned, not connecting to it"), std::string::npos);
  EXPECT_NE(b.standard_error().find("Incompatible network ID. Maybe the peer is on another network"),
            std::string::npos)
      << b.standard_error();
}

}  // namespace
