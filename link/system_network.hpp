#pragma once
// The computer's own network facts: host name resolution and UDP route probes.
#include <optional>
#include <string>
#include <vector>

#include "common/platform.hpp"

namespace vx {

class SystemNetworkInfo : public NetworkInfo {
 public:
  std::vector<std::string> host_addresses() override;
  // Connecting a UDP socket sends nothing; it only makes the system pick the outgoing interface.
  std::optional<std::string> route_source(const std::string& target, int port) override;
};

}  // namespace vx
