#pragma once
// A test and benchmark driver for the set-up commands: a command line
//   [--root-path PATH] configure <options>
//   [--root-path PATH] init [--create-certs|-c DIR] [--fix-ssl-permissions]
//                           [--testnet] [--v1-db] [--no-check-keys]
//                           [--only-node-certs NAME]...
// read with the commands' own parsing. No delivered program has these
// commands; this driver exists for tests and benchmarks on temporary roots.
// --only-node-certs limits the node certificates made (each costs an RSA
// key), for quick tests.

#include <string>
#include <vector>

namespace ruvo::cmds {

// Runs one command line (without the program name); returns its exit
// status (0, 1 for a refused configure option or an init result of -1, 2
// for a usage error, -1 when configure finds no config.yaml). One call at a
// time.
int run_setup_driver(std::vector<std::string> args);

}  // namespace ruvo::cmds
