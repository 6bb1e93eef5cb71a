/*
 * Feeds inline YAML to the path lookups and compares the joined paths, then checks which key the
 * error names when a section or one of its keys is absent. No certificate file is touched.
 */
#include "ruvo/server/ssl_context.hpp"

#include <gtest/gtest.h>

#include "base/error_kinds.hpp"

namespace ruvo::server {
namespace {

TEST(SslPaths, JoinsOntoTheRoot) {
  const YAML::Node section = YAML::Load(
      "ssl: {private_crt: config/ssl/h/private_h.crt, private_key: config/ssl/h/private_h.key,"
      " public_crt: /abs/public.crt, public_key: config/ssl/h/public_h.key}\n"
      "private_ssl_ca: {crt: config/ssl/ca/private_ca.crt, key: config/ssl/ca/private_ca.key}\n"
      "ruvo_ssl_ca: {crt: config/ssl/ca/ruvo_ca.crt, key: config/ssl/ca/ruvo_ca.key}\n");
  const std::filesystem::path root = "/root/folder";
  EXPECT_EQ(private_ssl_paths(root, section),
            CertAndKeyPaths(root / "config/ssl/h/private_h.crt", root / "config/ssl/h/private_h.key"));
  // The absolute certificate path replaces the root, while the relative key in the same section is
  // still joined onto it.
  EXPECT_EQ(public_ssl_paths(root, section),
            CertAndKeyPaths("/abs/public.crt", root / "config/ssl/h/public_h.key"));
  EXPECT_EQ(private_ssl_ca_paths(root, section).first, root / "config/ssl/ca/private_ca.crt");
  EXPECT_EQ(ruvo_ssl_ca_paths(root, section).second, root / "config/ssl/ca/ruvo_ca.key");
}

TEST(SslPaths, MissingSectionOrKey) {
  const YAML::Node no_ssl = YAML::Load("port: 8444");
  try {
    private_ssl_paths("/r", no_ssl);
    // Reached only when nothing was thrown; without it a lookup that wrongly succeeds would pass
    // unnoticed.
    ADD_FAILURE();
  } catch (const ruvo::KeyError& e) {
    EXPECT_STREQ(e.what(), "'ssl'");
  }
  const YAML::Node half = YAML::Load("ssl: {private_crt: a.crt}");
  try {
    // The section and `private_crt` are found, so the error must name the second key, not the
    // section.
    private_ssl_paths("/r", half);
    ADD_FAILURE();
  } catch (const ruvo::KeyError& e) {
    EXPECT_STREQ(e.what(), "'private_key'");
  }
}

}  // namespace
}  // namespace ruvo::server
