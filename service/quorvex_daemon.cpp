// The service program: harvester mode (4 or 5 arguments) or plot mode (2 or 3).
#include "ruvo/pool/start_harvesterservice_entry.hpp"

int main(int argc, char** argv) { return ruvo::pool::daemon_main(argc, argv); }
