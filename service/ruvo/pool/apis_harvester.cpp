/*
 * Builds the one-entry registry on first call; later calls return the same object by reference.
 */
#include "ruvo/pool/apis_harvester.hpp"

#include "ruvo/pool/harvester_api.hpp"

namespace ruvo::pool {

const server::ClassForType& ApiProtocolRegistry() {
  static const server::ClassForType registry = {
      {protocols::NodeType::HARVESTER, &HarvesterAPI::class_metadata()},
  };
  return registry;
}

}  // namespace ruvo::pool
