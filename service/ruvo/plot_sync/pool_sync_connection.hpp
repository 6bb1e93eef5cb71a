#pragma once
// The pool connection (server::WSRuvoConnection2) seen as the plot-sync
// sender's SyncConnection. The adapter shares ownership of the connection and
// forwards every call; it adds no state. Event-loop thread only, like the
// connection itself.

#include <memory>

#include "ruvo/plot_sync/sync_connection.hpp"

namespace ruvo::server {
class WSRuvoConnection2;
}

namespace ruvo::plot_sync {

// Wraps `connection` (not null; ruvo::ValueError otherwise).
std::shared_ptr<SyncConnection> pool_sync_connection(std::shared_ptr<server::WSRuvoConnection2> connection);

}  // namespace ruvo::plot_sync
