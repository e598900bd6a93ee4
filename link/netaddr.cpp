/*
 * Collects the computer's IPv4 addresses from the host's own list and from the source address the
 * system picks toward a few probe targets, then ranks them by range. The display address, the
 * fallback for a target and the own-address test all start from that ranked list. Addresses are
 * trimmed and compared as text, and loopback stays out of the list until nothing else is left.
 */
#include "link/netaddr.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text.hpp"

namespace vx {
namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr const char* PROBE_TARGETS[] = {"8.8.8.8", "1.1.1.1", "192.168.1.1", "10.0.0.1"};
constexpr int PROBE_PORT = 80;
constexpr int ROUTE_PORT = 9;

bool is_loopback_text(std::string_view ip) { return ip.starts_with("127."); }

// Keeps the first copy of an address, so one found both on the host list and by a probe appears
// once.
void collect(std::vector<std::string>& out, std::string ip) {
  ip = trim(ip);
  if (ip.empty() || is_loopback_text(ip)) return;
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
}

bool is_ipv4(const std::string& s) {
  unsigned char buf[4];
  return inet_pton(AF_INET, s.c_str(), buf) == 1;
}

}  // namespace

int score_ip(std::string_view ip) {
  if (ip.starts_with("192.168.")) return 120;
  if (ip.starts_with("10.")) return 110;
  if (ip.starts_with("172.")) return 100;
  if (ip.starts_with("169.254.")) return 20;
  if (ip.starts_with("127.")) return -100;
  return 10;
}

std::vector<std::string> get_local_ips(NetworkInfo& net) {
  std::vector<std::string> ips;
  for (auto& ip : net.host_addresses()) collect(ips, std::move(ip));
  for (const char* target : PROBE_TARGETS)
    if (auto src = net.route_source(target, PROBE_PORT)) collect(ips, std::move(*src));
  if (ips.empty()) return {LOOPBACK};
  std::sort(ips.begin(), ips.end(), [](const std::string& a, const std::string& b) {
    int sa = score_ip(a), sb = score_ip(b);
    return sa != sb ? sa > sb : a < b;
  });
  return ips;
}

std::string best_display_ip(NetworkInfo& net) {
  auto ips = get_local_ips(net);
  return ips.empty() ? std::string(LOOPBACK) : ips.front();
}

std::string determine_source_ip_to(NetworkInfo& net, std::string_view target_ip) {
  std::string target = trim(target_ip);
  // A target that is no IPv4 literal is never looked up; it gets the best display address, as does
  // a route that yields nothing or loopback.
  if (is_ipv4(target)) {
    if (auto src = net.route_source(target, ROUTE_PORT)) {
      std::string s = trim(*src);
      if (!s.empty() && !is_loopback_text(s)) return s;
    }
  }
  return best_display_ip(net);
}

bool is_own_ip(NetworkInfo& net, std::string_view ip) {
  std::string s = trim(ip);
  if (s.empty()) return false;
  if (is_loopback_text(s)) return true;
  auto ips = get_local_ips(net);
  return std::find(ips.begin(), ips.end(), s) != ips.end();
}

std::string likely_ip_typo_warning(std::string_view pc_ip, std::string_view /*analyzer_ip*/) {
  std::string pc = trim(pc_ip);
  if (!pc.starts_with("192.168.")) return {};
  std::string wrong = "192.196." + pc.substr(8);
  return "DIQQAT: Vexal LIS Server IP aynan " + pc + " bo'lishi kerak. Ekranda " + wrong +
         " yozilib qolsa, bu xato: 196 emas, 168 yozing.";
}

}  // namespace vx
