#pragma once
// A fixture for the set-up command tests: a fresh root folder holding the
// packaged config.yaml, read and edited as YAML. `Base` is the fixture it
// builds on (a plain test, or one with a keyring of the test's own).

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "ruvo/util/config.hpp"
#include "support/test_paths.hpp"

namespace ruvo::cmds::test {

template <class Base = ::testing::Test>
class ConfigRootTest : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    util::create_default_ruvo_config(root());
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_file() const { return root() / "config" / "config.yaml"; }
  YAML::Node config() const { return YAML::LoadFile(config_file().string()); }
  void edit(const std::function<void(YAML::Node&)>& change) {
    YAML::Node tree = YAML::LoadFile(config_file().string());
    change(tree);
    util::save_config(root(), "config.yaml", tree);
  }

  quorvex::test::TempDir dir_;
};

}  // namespace ruvo::cmds::test
