// The session map's change log: every walk over the changed sessions must see each session
// changed since the given clock once, oldest change first, however many changes the log has
// dropped, and an erased session must never be reached again.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/sessions.hpp"

using namespace vx;

namespace {

// The keys a walk from `since` visits, in its order.
std::vector<std::string> changed_since(SessionMap& m, std::uint64_t since) {
  std::vector<std::string> out;
  m.for_each_changed_since(since, [&](SessionMap::Entry& e) { out.push_back(e.key); });
  return out;
}

// What the walk must give: the sessions whose latest change is after `since`, by that change.
std::vector<std::string> expected_since(const SessionMap& m, std::uint64_t since) {
  std::map<std::uint64_t, std::string> by_change;
  for (const auto& e : m)
    if (m.generation_of(e.key) > since) by_change.emplace(m.generation_of(e.key), e.key);
  std::vector<std::string> out;
  for (auto& [g, k] : by_change) out.push_back(k);
  return out;
}

}  // namespace

TEST(SessionMapLog, WalksMatchTheLatestChangesThroughCompactionsAndErases) {
  std::mt19937 rng(77);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  SessionMap m;
  std::vector<std::uint64_t> clocks = {0};
  for (int step = 0; step < 5000; ++step) {
    const std::string key = "S" + std::to_string(pick(40));
    switch (pick(20)) {
      case 0: m.erase(key); break;
      case 1:
        if (pick(50) == 0) m.clear();
        break;
      case 2: m.for_each_mut([](const std::string&, ojson&) {}); break;
      case 3: {
        // Several at once, one of them twice, some perhaps not held.
        const std::string other = "S" + std::to_string(pick(40));
        const std::size_t held = m.contains(key) + (other != key && m.contains(other));
        ASSERT_EQ(m.erase_keys({key, other, key, "none"}), held);
        break;
      }
      default:
        if (!m.find(key)) m.emplace(key, ojson{{"key", key}});
        break;
    }
    clocks.push_back(m.change_clock());
    if (step % 50 == 0) {
      // From the start, from the latest clock, and from a few clocks in between.
      for (std::uint64_t since : {std::uint64_t{0}, m.change_clock(), clocks[pick(static_cast<int>(clocks.size()))],
                                  clocks[clocks.size() - 1 - static_cast<std::size_t>(pick(5))]})
        ASSERT_EQ(changed_since(m, since), expected_since(m, since)) << "step " << step << " since " << since;
    }
  }
}

TEST(SessionMapLog, ErasedOrMarkedDuringAWalk) {
  SessionMap m;
  for (const char* k : {"A", "B", "C", "D"}) m.emplace(k, ojson::object());
  // Erasing a session not reached yet: the walk does not reach it; the map stays whole.
  std::vector<std::string> seen;
  m.for_each_changed_since(0, [&](SessionMap::Entry& e) {
    seen.push_back(e.key);
    if (e.key == "A") m.erase("C");
    if (e.key == "B") m.erase("B");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "B", "D"}));
  EXPECT_EQ(changed_since(m, 0), (std::vector<std::string>{"A", "D"}));
  // Many at once during a walk, the one being visited among them.
  for (const char* k : {"F", "G", "H"}) m.emplace(k, ojson::object());
  seen.clear();
  m.for_each_changed_since(0, [&](SessionMap::Entry& e) {
    seen.push_back(e.key);
    if (e.key == "F") m.erase_keys({"F", "H"});
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"A", "D", "F", "G"}));
  EXPECT_EQ(m.erase_keys({"F", "G", "H"}), 1u);
  EXPECT_EQ(changed_since(m, 0), (std::vector<std::string>{"A", "D"}));

  // A session marked during the walk is reached after its mark, as its change is newest.
  const std::uint64_t before = m.change_clock();
  m.find("A");
  seen.clear();
  m.for_each_changed_since(0, [&](SessionMap::Entry& e) {
    seen.push_back(e.key);
    if (e.key == "D" && seen.size() == 1) m.emplace("E", ojson::object());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"D", "A", "E"}));
  EXPECT_EQ(changed_since(m, before), (std::vector<std::string>{"A", "E"}));

  // Many marks later (the log is compacted on the way) the order still follows the last marks.
  for (int i = 0; i < 1000; ++i) m.find(i % 2 ? "D" : "A");
  m.find("E");
  EXPECT_EQ(changed_since(m, 0), (std::vector<std::string>{"A", "D", "E"}));
}

TEST(SessionMapLog, SlotsAreReusedAndSerialsAreNot) {
  SessionMap m;
  m.emplace("A", ojson::object());
  m.emplace("B", ojson::object());
  std::size_t slot_a = 0;
  std::uint64_t serial_a = 0;
  m.for_each_entry([&](SessionMap::Entry& e) {
    if (e.key == "A") {
      slot_a = e.slot;
      serial_a = e.serial;
    }
  });
  m.erase("A");
  m.emplace("A", ojson::object());
  m.for_each_entry([&](SessionMap::Entry& e) {
    if (e.key != "A") return;
    EXPECT_EQ(e.slot, slot_a);
    EXPECT_NE(e.serial, serial_a);
  });
  std::vector<std::size_t> slots;
  m.for_each_entry([&](SessionMap::Entry& e) { slots.push_back(e.slot); });
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::size_t>{0, 1}));
}
