// What a node tells other nodes about itself, and what it checks their handshakes against.
#pragma once

#include <string>

namespace vesko::sync {

struct NetworkConfig {
  std::string network_id;  // the network's only credential: never logged, never sent in a reason
  std::string node_id;
  std::string node_name;
};

}  // namespace vesko::sync
