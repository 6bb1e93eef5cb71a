#pragma once
// TLS material of test peer nodes, as files: one network CA and one private
// CA under a folder, and for each node asked for its public pair (signed by
// the network CA) and private pair (signed by the private CA), RSA 2048 as
// the installation makes them. Nodes of one PeerCertificates trust one
// another; each node has a certificate, and so a node id, of its own.
//
// The node's configuration section names its pairs by absolute path.
//
// Used from one thread.

#include <filesystem>
#include <string>

#include <yaml-cpp/yaml.h>

#include "qvrx_rs/sized_bytes.hpp"
#include "ruvo/server/ssl_context.hpp"

namespace quorvex::test {

struct PeerCredentials {
  std::filesystem::path root;           // the node's folder
  YAML::Node config;                    // "ssl" with the four paths
  ruvo::server::CertAndKeyPaths private_ca;
  ruvo::server::CertAndKeyPaths ruvo_ca;
  std::filesystem::path public_crt;
  std::filesystem::path private_crt;
};

class PeerCertificates {
 public:
  // Makes the two CAs in `folder`/ca (kept when they exist).
  explicit PeerCertificates(std::filesystem::path folder);

  // The pairs of node `name` under `folder`/`name` (made on first use, kept
  // afterwards).
  PeerCredentials node(const std::string& name) const;

  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

// A PEM certificate and key.
struct PemIdentity {
  std::string certificate;
  std::string key;
};

// A new identity of its own (an EC P-256 key, quick to make, in a
// certificate that the network CA of `certificates` signed), for tests that
// need many peers.
PemIdentity make_network_identity(const PeerCertificates& certificates);

// SHA-256 of the DER form of the PEM certificate file, computed with OpenSSL
// on its own (the node id a peer sees).
qvrx_rs::bytes32 certificate_digest(const std::filesystem::path& pem_file);

}  // namespace quorvex::test
