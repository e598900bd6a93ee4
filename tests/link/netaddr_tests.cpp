/*
 * Pins down how local IPv4 addresses are scored, ranked and chosen. Most tests feed a
 * FakeNetworkInfo, whose routes map gives the source address found for a probed target and whose
 * probes list records each target and port asked. Expected lists combine the system's addresses
 * with the probe answers, ordered by score_ip. The last test runs the same ranking on the real
 * machine, so it checks rules instead of fixed addresses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.hpp"
#include "link/netaddr.hpp"
#include "link/system_network.hpp"

using namespace vx;
using vx::test::FakeNetworkInfo;
using Ips = std::vector<std::string>;

TEST(NetAddr, Scores) {
  const std::pair<const char*, int> cases[] = {
      {"192.168.1.10", 120}, {"10.0.0.5", 110},   {"172.40.0.1", 100},
      {"172.16.0.1", 100},   {"169.254.3.4", 20}, {"127.0.0.5", -100},
      {"8.8.8.8", 10},       {"192.169.0.1", 10}, {"", 10},
  };
  for (auto [ip, want] : cases) EXPECT_EQ(score_ip(ip), want) << ip;
}

TEST(NetAddr, RankingDeduplicationAndTies) {
  FakeNetworkInfo net({"127.0.1.1", "10.0.0.5", "192.168.1.10", "8.8.4.4"});
  net.routes["8.8.8.8"] = "192.168.1.10";  // the same address twice counts once
  net.routes["1.1.1.1"] = "169.254.0.7";
  net.routes["192.168.1.1"] = "192.168.1.2";
  net.routes["10.0.0.1"] = "127.0.0.1";
  // Both loopback entries drop out. The two 120s tie and sort as text, so .10 precedes .2; then
  // come 110, 20 and 10.
  EXPECT_EQ(get_local_ips(net), (Ips{"192.168.1.10", "192.168.1.2", "10.0.0.5", "169.254.0.7", "8.8.4.4"}));
  EXPECT_EQ(best_display_ip(net), "192.168.1.10");
  // The four discovery probes go out in order on port 80.
  net.probes.clear();
  get_local_ips(net);
  EXPECT_EQ(net.probes, (std::vector<std::pair<std::string, int>>{
                            {"8.8.8.8", 80}, {"1.1.1.1", 80}, {"192.168.1.1", 80}, {"10.0.0.1", 80}}));

  FakeNetworkInfo two({"10.0.0.5", "192.168.1.10"});
  EXPECT_EQ(get_local_ips(two), (Ips{"192.168.1.10", "10.0.0.5"}));
  EXPECT_EQ(best_display_ip(two), "192.168.1.10");

  // Equal ranks: ascending text order, whatever order the system gave.
  FakeNetworkInfo ties({"192.168.2.1", "192.168.10.4", "192.168.1.9"});
  EXPECT_EQ(get_local_ips(ties), (Ips{"192.168.1.9", "192.168.10.4", "192.168.2.1"}));
}

TEST(NetAddr, NoNetworkMeansLoopbackOnly) {
  FakeNetworkInfo none({"127.0.0.1", "127.0.1.1"});
  EXPECT_EQ(get_local_ips(none), Ips{"127.0.0.1"});
  EXPECT_EQ(best_display_ip(none), "127.0.0.1");
  EXPECT_FALSE(is_own_ip(none, "192.168.1.10"));
  // Loopback counts as own even when, as here, the exact address isn't listed.
  EXPECT_TRUE(is_own_ip(none, "127.0.0.5"));
  EXPECT_FALSE(is_own_ip(none, ""));
  EXPECT_EQ(determine_source_ip_to(none, "192.168.1.50"), "127.0.0.1");
}

TEST(NetAddr, OwnAddresses) {
  FakeNetworkInfo net({"10.0.0.5"}, std::string("192.168.1.10"));
  EXPECT_TRUE(is_own_ip(net, "127.0.0.5"));
  EXPECT_TRUE(is_own_ip(net, "10.0.0.5"));
  EXPECT_TRUE(is_own_ip(net, "192.168.1.10"));  // found by a probe
  EXPECT_FALSE(is_own_ip(net, "192.168.1.11"));
  EXPECT_FALSE(is_own_ip(net, "   "));
}

TEST(NetAddr, RoutedAddress) {
  FakeNetworkInfo net({"10.0.0.5", "192.168.1.10"});
  net.routes["172.16.5.5"] = "172.16.5.1";
  net.routes["10.9.9.9"] = "127.0.0.1";  // a loopback answer is no answer
  net.probes.clear();
  EXPECT_EQ(determine_source_ip_to(net, "172.16.5.5"), "172.16.5.1");
  // Checks just the first probe, which must go to the target itself.
  EXPECT_EQ(net.probes.front(), (std::pair<std::string, int>{"172.16.5.5", 9}));

  // Malformed, IPv6, loopback-routed and unrouted targets all fall back to the best-ranked
  // address, 120 over 110.
  const char* fallbacks[] = {"not-an-address", "", "192.168.1.300", "fe80::1", "10.9.9.9", "203.0.113.1"};
  for (const char* t : fallbacks) EXPECT_EQ(determine_source_ip_to(net, t), "192.168.1.10") << t;
}

TEST(NetAddr, TypoWarning) {
  // The padded input must appear trimmed in the message.
  EXPECT_EQ(likely_ip_typo_warning(" 192.168.1.10 ", "10.0.0.9"),
            "DIQQAT: Vexal LIS Server IP aynan 192.168.1.10 bo'lishi kerak. Ekranda 192.196.1.10 yozilib qolsa, "
            "bu xato: 196 emas, 168 yozing.");
  EXPECT_EQ(likely_ip_typo_warning("10.0.0.5", "192.168.1.5"), "");
  EXPECT_EQ(likely_ip_typo_warning("", ""), "");
}

// The real facts of this computer: whatever they are, the rules still hold.
TEST(SystemNetwork, AnswersWithoutFailing) {
  SystemNetworkInfo sys;
  auto ips = get_local_ips(sys);
  ASSERT_FALSE(ips.empty());
  // Equal neighbours are allowed, since several addresses can share a score.
  for (std::size_t i = 1; i < ips.size(); ++i) EXPECT_GE(score_ip(ips[i - 1]), score_ip(ips[i]));
  EXPECT_FALSE(sys.route_source("not-an-address", 9).has_value());
  EXPECT_FALSE(sys.route_source("fe80::1", 9).has_value());
  auto lo = sys.route_source("127.0.0.1", 9);
  ASSERT_TRUE(lo.has_value());
  // rfind with position 0 matches only at the start, making this a prefix test.
  EXPECT_EQ(lo->rfind("127.", 0), 0u);
}
