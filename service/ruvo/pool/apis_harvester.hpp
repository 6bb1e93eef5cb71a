#pragma once
// The registry of peer-API classes the service program serves: the node type
// it answers as (HARVESTER) mapped to the handler table of its API class.
// Built on first use, never changed; any thread may read it.

#include "ruvo/server/api_protocol.hpp"

namespace ruvo::pool {

// {NodeType::HARVESTER: HarvesterAPI's handler table}, and nothing else.
const server::ClassForType& ApiProtocolRegistry();

}  // namespace ruvo::pool
