#pragma once
// The timer of a RateLimitedLog on an event loop: it writes what a flood of
// lines left held back once the flood has stopped.

#include <boost/asio/any_io_executor.hpp>

#include "base/rate_limited_log.hpp"

namespace ruvo::server {

// A scheduler whose calls come from a steady timer on `executor`. A
// cancelled call never comes and leaves the loop no work; a pending one holds
// only its timer and the log's call (which holds its log weakly).
RateLimitedLog::Scheduler steady_timer_scheduler(boost::asio::any_io_executor executor);

}  // namespace ruvo::server
