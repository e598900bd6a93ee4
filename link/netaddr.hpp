#pragma once
// Local address discovery: the computer's IPv4 addresses, ranked, the address routed toward a
// target, and the recognition of the computer's own addresses. Nothing is cached.
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"

namespace vx {

int score_ip(std::string_view ip);
// Best-ranked first (equal ranks in ascending text order); never empty ("127.0.0.1" at worst).
std::vector<std::string> get_local_ips(NetworkInfo& net);
std::string best_display_ip(NetworkInfo& net);
std::string determine_source_ip_to(NetworkInfo& net, std::string_view target_ip);
bool is_own_ip(NetworkInfo& net, std::string_view ip);
// A log warning against typing 196 for 168 on the analyzer, or "".
std::string likely_ip_typo_warning(std::string_view pc_ip, std::string_view analyzer_ip);

}  // namespace vx
