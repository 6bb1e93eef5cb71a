/*
 * Builds a small command line around the configure and init commands and runs one of them on a
 * chosen root folder. The root path is parsed into a shared context, which the command then reads.
 * InitCommand turns its parsed fields into a call of the init functions and reports a failure as
 * an exit status.
 */
#include "ruvo/cmds/driver/setup_driver.hpp"

#include <filesystem>
#include <optional>

#include <CLI/CLI.hpp>
#include <boost/describe/class.hpp>

#include "base/error_kinds.hpp"
#include "ruvo/cmds/cmd_classes.hpp"
#include "ruvo/cmds/configure.hpp"
#include "ruvo/cmds/init_funcs.hpp"

namespace ruvo::cmds {

namespace {

// Filled from the parsed options before run is called; the context supplies the root folder.
struct InitCommand {
  std::optional<std::filesystem::path> create_certs;
  bool fix_ssl_permissions = false;
  bool testnet = false;
  bool v1_db = false;
  bool no_check_keys = false;
  std::vector<std::string> only_node_certs;
  std::shared_ptr<RuvoCliContext> context;

  void run() const {
    ssl::CreateAllSslOptions ssl_options;
    if (!only_node_certs.empty()) {
      // Takes the list by value and returns the shortened copy. Names asked for that are not in
      // the default list add nothing, and without the option both default lists stay whole.
      const auto keep = [&](std::vector<std::string> names) {
        std::erase_if(names, [&](const std::string& name) {
          return std::find(only_node_certs.begin(), only_node_certs.end(), name) == only_node_certs.end();
        });
        return names;
      };
      ssl_options.private_node_names = keep(ssl_options.private_node_names);
      ssl_options.public_node_names = keep(ssl_options.public_node_names);
    }
    int result = 0;
    // Skipping the key check needs ruvo_init's options, so it applies only when no certificate
    // folder is given; otherwise init is called, which is not passed that flag.
    if (no_check_keys && !create_certs) {
      RuvoInitOptions options;
      options.should_check_keys = false;
      options.fix_ssl_permissions = fix_ssl_permissions;
      options.testnet = testnet;
      options.v1_db = v1_db;
      options.ssl_options = ssl_options;
      result = ruvo_init(context->root_path, options);
    } else {
      result = init(create_certs, context->root_path, fix_ssl_permissions, testnet, v1_db, ssl_options);
    }
    // Each result other than 0, such as -1, becomes exit status 1.
    if (result != 0) throw ruvo::SystemExit(1);
  }

  // The keys repeat the member names described below the struct, so a renamed field has to change
  // in both places.
  static FieldOptions options() {
    return {
        {"create_certs", option({"--create-certs", "-c"}, {.help = "Create new SSL certificates based on CA in [directory]"})},
        {"fix_ssl_permissions",
         option({"--fix-ssl-permissions"}, {.help = "Attempt to fix SSL certificate/key file permissions", .is_flag = true})},
        {"testnet", option({"--testnet"}, {.help = "Configure this root for the test network", .is_flag = true})},
        {"v1_db", option({"--v1-db"}, {.help = "Initialize the blockchain database in v1 format", .is_flag = true})},
        {"no_check_keys", option({"--no-check-keys"}, {.help = "Skip the reward address check", .is_flag = true})},
        {"only_node_certs",
         option({"--only-node-certs"},
                {.multiple = true, .default_value = std::vector<std::string>{}, .help = "Make certificates for these nodes only"})},
    };
  }
};
BOOST_DESCRIBE_STRUCT(InitCommand, (),
                      (create_certs, fix_ssl_permissions, testnet, v1_db, no_check_keys, only_node_certs, context))

}  // namespace

int run_setup_driver(std::vector<std::string> args) {
  // Built on the first call and reused by later ones, while the app around it is new each time.
  // Two calls at once would share this command object.
  static const std::shared_ptr<CLI::App> init_command =
      ruvo_command<InitCommand>({.name = "init", .help = "Create or migrate the configuration"}).command;
  CLI::App app("Set-up commands on a root folder", "quorvex-setup");
  app.require_subcommand(1);
  CliContext root;
  const auto shared = RuvoCliContext::set_default(root);
  // The callback holds a reference to the local variable, which stays alive until invoke has
  // returned.
  app.add_option("--root-path", "Config file root")->each([&](const std::string& path) { shared->root_path = path; });
  app.add_subcommand(configure_cmd());
  app.add_subcommand(init_command);
  return invoke(app, std::move(args), root);
}

}  // namespace ruvo::cmds
