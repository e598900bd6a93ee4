/*
 * Finds the IPv4 addresses the host name resolves to, and the local address the system would use
 * toward a target. Failures come back as an empty list or nullopt, without a reason.
 */
#include "link/system_network.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include <asio.hpp>

namespace vx {

std::vector<std::string> SystemNetworkInfo::host_addresses() {
  std::vector<std::string> out;
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back so the name stays terminated even if a long one is cut.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a single socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family != AF_INET || !p->ai_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

std::optional<std::string> SystemNetworkInfo::route_source(const std::string& target, int port) {
  // Checked before the cast to unsigned short, which would turn 65537 into 1.
  if (port < 0 || port > 65535) return std::nullopt;
  std::error_code ec;
  asio::ip::address_v4 addr = asio::ip::make_address_v4(target, ec);
  if (ec) return std::nullopt;
  // A bare io_context: the socket is only opened, connected and queried, never waited on.
  asio::io_context ctx;
  asio::ip::udp::socket sock(ctx);
  sock.open(asio::ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  sock.connect(asio::ip::udp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return std::nullopt;
  auto local = sock.local_endpoint(ec);
  if (ec) return std::nullopt;
  sock.close(ec);
  std::string s;
  try {
    s = local.address().to_string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The unspecified address names no interface, so it counts as no route.
  if (s.empty() || s == "0.0.0.0") return std::nullopt;
  return s;
}

}  // namespace vx
