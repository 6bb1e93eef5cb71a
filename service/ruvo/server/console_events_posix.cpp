/*
 * Does nothing, as these console events need forwarding only on Windows.
 */
#include "ruvo/server/console_events.hpp"

namespace ruvo::server::detail {

void forward_console_close_events() {}

}  // namespace ruvo::server::detail
