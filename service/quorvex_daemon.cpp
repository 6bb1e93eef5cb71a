// The service program: harvester mode (4 or 5 arguments) or plot mode (2 or 3).
#include "ruvo/cmds/init_funcs.hpp"
#include "ruvo/pool/start_harvesterservice_entry.hpp"
#include "ruvo/util/console_output.hpp"

int main(int argc, char** argv) {
  ruvo::util::use_utf8_console_output();
  // The keychain proxy's first-run key check (the reward address check).
  ruvo::cmds::install_check_keys();
  return ruvo::pool::daemon_main(argc, argv);
}
