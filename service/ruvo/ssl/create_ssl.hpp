#pragma once
// The TLS material with which the service's nodes authenticate one another,
// all of it files under a root folder's config/ssl:
//   ca/private_ca.{crt,key}        the private CA of this root folder
//   ca/ruvo_ca.{crt,key}           a copy of the network CA
//   <node>/private_<node>.{crt,key} node pairs signed by the private CA
//   <node>/public_<node>.{crt,key}  node pairs signed by the network CA
//
// Certificates are X.509 v3 in PEM, keys unencrypted PKCS #8 PEM, both RSA
// 2048 with exponent 65537 and SHA-256 signatures. Certificate files get mode
// 0644, key files 0600, folders 0755, at creation only.
//
// The network CA pair is not shipped with the program: it is made once per
// installation on first use (get_ruvo_ca_crt_key) at the paths of
// NetworkCaPaths, and read from there afterwards.
//
// Everything runs synchronously on the caller's thread. No operation catches
// an error: OpenSSL failures are ruvo::RuntimeError, file failures
// std::filesystem::filesystem_error; files written before a failure stay.
// Two runs on one root folder at once are not supported: the set-up
// operations (ruvo/cmds/init_funcs) run it under the root's configuration
// lock.

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace ruvo::ssl {

// A certificate and its private key, both PEM bytes, in that order.
using CrtAndKey = std::pair<ruvo::Bytes, ruvo::Bytes>;

// Supplied node material: node name -> prefix ("private" or "public") ->
// entries "crt" and "key" (PEM bytes).
using NodeCertsAndKeys = std::map<std::string, std::map<std::string, std::map<std::string, ruvo::Bytes>>>;

inline constexpr std::array<std::string_view, 8> _all_private_node_names = {
    "full_node", "wallet", "farmer", "harvester", "timelord", "crawler", "data_layer", "daemon"};
inline constexpr std::array<std::string_view, 6> _all_public_node_names = {
    "full_node", "wallet", "farmer", "introducer", "timelord", "data_layer"};

// The DNS name that every node certificate carries as its one subject
// alternative name.
inline constexpr std::string_view kNodeCertificateDnsName = "ruvo.net";

// Where the installation keeps its network CA pair; relative paths are taken
// from the root folder.
struct NetworkCaPaths {
  std::filesystem::path crt = "config/ssl/network_ca/ruvo_ca.crt";
  std::filesystem::path key = "config/ssl/network_ca/ruvo_ca.key";
};

// The network CA pair, read whole at every call. When either file is missing
// a new pair is made there first (make_ca_cert) and a line says so.
CrtAndKey get_ruvo_ca_crt_key(const std::filesystem::path& root_path, const NetworkCaPaths& paths = {});

// The public root-certificate bundle of the installation:
// <folder of the program>/mozilla-ca/cacert.pem (not tested for existence).
std::string get_mozilla_ca_crt();

// Writes the certificate file, then the key file. A file that exists is kept
// when `overwrite` is false; otherwise the data go to a new file beside it
// (created exclusively with the file's mode, synced) that is then renamed
// over it, so a key never exists with wider permissions or half written.
void write_ssl_cert_and_key(const std::filesystem::path& cert_path, ruvo::ByteView cert_data,
                            const std::filesystem::path& key_path, ruvo::ByteView key_data,
                            bool overwrite = true);

// Creates each missing folder (and its missing parents) with mode 0755.
void ensure_ssl_dirs(const std::vector<std::filesystem::path>& dirs);

// A new node key and certificate (subject CN "Ruvo", O "Ruvo", OU "Dederod
// Udizodu Zodivivo"; issuer the CA's subject; valid from the local time now,
// read as UTC, minus one day, to 2100-08-02 00:00:00 UTC; one non-critical
// subject alternative name), signed by the CA, written over the two paths.
void generate_ca_signed_cert(ruvo::ByteView ca_crt, ruvo::ByteView ca_key, const std::filesystem::path& cert_out,
                             const std::filesystem::path& key_out);

// A new self-signed CA (subject O "Ruvo", CN "Ruvo CA", OU "Dederod Udizodu
// Zodivivo"; valid from now for 3650 days; critical basic constraints CA
// true), written over the two paths.
void make_ca_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The PEM pair of make_ca_cert without writing it.
CrtAndKey make_ca_cert_pem();

// One pair per node name in ssl_dir/<node>/<prefix>_<node>.{crt,key}: the
// supplied pair when node_certs_and_keys holds both entries (always
// written), else the existing files when both exist and `overwrite` is
// false, else a new pair signed by the CA.
void generate_ssl_for_nodes(const std::filesystem::path& ssl_dir, ruvo::ByteView ca_crt, ruvo::ByteView ca_key,
                            std::string_view prefix, const std::vector<std::string>& nodes, bool overwrite = true,
                            const std::optional<NodeCertsAndKeys>& node_certs_and_keys = std::nullopt);

// What keeps a certificate and its key from serving as TLS material.
enum class PairFault {
  none,
  unreadable,    // the certificate, the key or the CA's certificate does not parse
  key_mismatch,  // the key does not belong to the certificate
  not_signed,    // the CA's key did not sign the certificate
};

// Checks a PEM certificate and its PEM private key, and with `ca_crt` (the
// CA's PEM certificate) also that the CA's key signed the certificate.
// Reads no files and changes nothing.
PairFault check_pair(ruvo::ByteView crt, ruvo::ByteView key, std::optional<ruvo::ByteView> ca_crt = std::nullopt);

// The whole content of a file (a certificate, a key), its bytes as they are.
// Failures: std::filesystem::filesystem_error.
ruvo::Bytes read_file_bytes(const std::filesystem::path& path);

struct CreateAllSslOptions {
  std::optional<CrtAndKey> private_ca_crt_and_key;
  std::optional<NodeCertsAndKeys> node_certs_and_keys;
  std::vector<std::string> private_node_names{_all_private_node_names.begin(), _all_private_node_names.end()};
  std::vector<std::string> public_node_names{_all_public_node_names.begin(), _all_public_node_names.end()};
  bool overwrite = true;
  NetworkCaPaths network_ca;
  // Where the material goes instead of <root>/config/ssl: a folder that is
  // being prepared to take that one's place.
  std::optional<std::filesystem::path> ssl_dir;
};

// Everything below config/ssl of one root folder; messages go to standard
// output, one line each.
void create_all_ssl(const std::filesystem::path& root_path, const CreateAllSslOptions& options = {});

// Makes a new network CA pair "./ruvo_ca.crt" and "./ruvo_ca.key" in the
// working folder, replacing files of those names.
void make_network_ca_in_working_folder();

}  // namespace ruvo::ssl
