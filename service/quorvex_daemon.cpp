// The service program: harvester mode (4 or 5 arguments) or plot mode (2 or 3).
#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/pool/start_harvesterservice_entry.hpp"

int main(int argc, char** argv) {
  // The keychain proxy's first-run key check (the reward address check).
  ruvo::cmds::install_check_keys();
  return ruvo::pool::daemon_main(argc, argv);
}
