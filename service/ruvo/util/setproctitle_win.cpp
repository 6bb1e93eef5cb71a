#include "ruvo/util/setproctitle.hpp"

// Windows has no process title that system tools show: the facility is absent.
namespace ruvo::util {

void init_proctitle(int, char**) {}
bool no_setproctitle() { return true; }
void setproctitle(std::string_view) {}
std::string getproctitle() { return {}; }

}  // namespace ruvo::util
