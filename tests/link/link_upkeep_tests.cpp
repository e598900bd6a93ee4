// The order retry's choice and the link status line (the back-off: the worklist store tests).
#include <gtest/gtest.h>

#include "link/link_upkeep.hpp"
#include "tz_guard.hpp"

using namespace vx;

// An order is taken if its status is pending or missing, its retry time has come, it has a sample
// id and its push is not under way. The scan passes over entries that fail and goes on to the
// next.
TEST(LinkUpkeep, TheRetryTakesTheFirstOrderWaitingForDelivery) {
  const double now = 1000;
  auto store = [](ojson items) {
    return ojson{{"version", 1}, {"items", std::move(items)}, {"history", ojson::array()}};
  };
  // Copies the extra keys over an order that has only its id. An empty {} arrives as JSON null,
  // which has nothing to iterate, so that order keeps just the id.
  auto order = [](const char* id, ojson extra) {
    ojson o = {{"sample_id", id}};
    for (auto it = extra.begin(); it != extra.end(); ++it) o[it.key()] = it.value();
    return o;
  };
  struct Case {
    const char* what;
    ojson items;
    std::optional<std::string> taken;
  };
  // The due time is inclusive: with now at 1000, a retry at 1000 is taken and one at 1001 waits. A
  // missing or empty next_retry is due at once. Z is chosen before A because ojson keeps the order
  // of insertion; a container sorted by key would give A.
  const Case cases[] = {
      {"pending, never tried", {{"A", order("A", {{"status", "pending"}, {"next_retry", 0}})}}, "A"},
      {"failed and due", {{"A", order("A", {{"status", "pending"}, {"next_retry", 1000}})}}, "A"},
      {"failed, due in a second", {{"A", order("A", {{"status", "pending"}, {"next_retry", 1001}})}}, std::nullopt},
      {"no next retry", {{"A", order("A", {{"status", "pending"}})}}, "A"},
      {"an empty next retry", {{"A", order("A", {{"status", "pending"}, {"next_retry", ""}})}}, "A"},
      {"sent", {{"A", order("A", {{"status", "sent"}, {"next_retry", 0}})}}, std::nullopt},
      {"completed", {{"A", order("A", {{"status", "completed"}, {"next_retry", 0}})}}, std::nullopt},
      {"stored without a status", {{"A", order("A", {})}}, "A"},
      {"without a status, its push under way", {{"BUSY", order("BUSY", {})}}, std::nullopt},
      {"an unknown status", {{"A", order("A", {{"status", "archived"}})}}, std::nullopt},
      {"no sample id", {{"A", {{"status", "pending"}}}}, std::nullopt},
      {"not an object", {{"A", "pending"}, {"B", order("B", {{"status", "pending"}})}}, "B"},
      {"first in file order",
       {{"Z", order("Z", {{"status", "pending"}})}, {"A", order("A", {{"status", "pending"}})}},
       "Z"},
      {"its push is under way",
       {{"BUSY", order("BUSY", {{"status", "pending"}})}, {"A", order("A", {{"status", "pending"}})}},
       "A"},
  };
  for (const Case& c : cases) {
    auto picked = next_order_to_retry(store(c.items), now, [](const std::string& id) { return id == "BUSY"; });
    // This must stop the test on a mismatch, since *c.taken below would otherwise be read from an
    // empty optional.
    ASSERT_EQ(picked.has_value(), c.taken.has_value()) << c.what;
    if (picked) {
      EXPECT_EQ((*picked)["sample_id"], *c.taken) << c.what;
    }
  }
}

// A retry set while the clock ran a year ahead waits no longer than its own interval from now.
TEST(LinkUpkeep, RetryTimesFarAheadComeBackToTheirInterval) {
  const double now = 1'000'000;
  const double year = 365.0 * 24 * 3600;
  struct Case {
    const char* name;
    ojson order;
    double next_retry;  // after the pull-back; negative: the key stays absent
  };
  // The allowed wait is the base of 10 seconds times the attempts, counted as at least one and at
  // most six. Three attempts give now + 30, and 40 give now + 60 instead of now + 400. Only a time
  // beyond that limit is moved, so now + 20 after two attempts stays.
  const Case cases[] = {
      {"a year ahead, third failure", {{"attempts", 3}, {"next_retry", now + year}}, now + 30},
      {"a year ahead, no attempts yet", {{"next_retry", now + year}}, now + 10},
      {"many failures: six intervals at most", {{"attempts", 40}, {"next_retry", now + year}}, now + 60},
      {"within its interval", {{"attempts", 2}, {"next_retry", now + 15}}, now + 15},
      {"exactly its interval", {{"attempts", 2}, {"next_retry", now + 20}}, now + 20},
      {"due already", {{"attempts", 2}, {"next_retry", now - 5}}, now - 5},
      {"stored as text", {{"attempts", 1}, {"next_retry", std::to_string(now + year)}}, now + 10},
      {"no retry time", {{"attempts", 1}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ojson store = {{"items", {{"A", c.order}}}};
    const bool moved = pull_back_retry_times(store, now, 10);
    const ojson& o = store["items"]["A"];
    if (c.next_retry < 0) {
      EXPECT_FALSE(o.contains("next_retry"));
      EXPECT_FALSE(moved);
      continue;
    }
    // The return value has to say whether anything changed. A time stored as text and pulled back
    // comes out as a number, which the next check requires.
    EXPECT_EQ(moved, o["next_retry"] != c.order["next_retry"]);
    ASSERT_TRUE(o["next_retry"].is_number());
    EXPECT_DOUBLE_EQ(o["next_retry"].get<double>(), c.next_retry);
  }
  // Entries that are not objects are skipped without an exception and do not count as a change.
  ojson not_orders = {{"items", {{"A", "text"}, {"B", 5}}}};
  EXPECT_FALSE(pull_back_retry_times(not_orders, now, 10));
}

TEST(LinkUpkeep, StatusLineInEachLanguage) {
  // The line shows local time, so the zone is fixed for this test; without it the expected
  // 06:01:01 would depend on the machine.
  TzGuard tz(kPlusFive);
  const double packet = 1767225600 + 3661;  // 01:01:01 UTC, 06:01:01 here
  struct Case {
    bool running;
    double last_packet, now;
    Lang lang;
    std::string text;
    bool held = false;  // results cannot be stored
  };
  // A packet keeps the link active for less than 20 seconds: at 19.9 its time is shown, at 20 the
  // line says waiting. A last_packet of 0 means none has come yet. The checks run in a fixed
  // order: stopped listener, held results, recent packet, waiting. The last row has both a fresh
  // packet and held results, yet reports the restart.
  const Case cases[] = {
      {false, packet, packet + 1, Lang::uz, "Listener avtomatik qayta ishga tushirilmoqda"},
      {false, 0, packet, Lang::en, "Listener is restarting automatically"},
      {true, packet, packet + 19, Lang::uz, "Apparat bilan aloqa faol \u00b7 Oxirgi paket: 06:01:01"},
      {true, packet, packet + 19.9, Lang::ru,
       "\u0421\u0432\u044f\u0437\u044c \u0441 \u0430\u043d\u0430\u043b\u0438\u0437\u0430\u0442\u043e\u0440\u043e\u043c "
       "\u0430\u043a\u0442\u0438\u0432\u043d\u0430 \u00b7 \u041f\u043e\u0441\u043b\u0435\u0434\u043d\u0438\u0439 "
       "\u043f\u0430\u043a\u0435\u0442: 06:01:01"},
      {true, packet, packet + 20, Lang::en, "LIS listener is running \u00b7 Waiting for analyzer connection"},
      {true, 0, packet, Lang::uz, "LIS listener ishlayapti \u00b7 Apparat ulanishi kutilmoqda"},
      // Results that cannot be stored go before the analyzer's activity; a stopped listener first.
      {true, packet, packet + 1, Lang::en, "Results cannot be stored (disk full?): new ones are refused", true},
      {true, 0, packet, Lang::uz, "Natijalar saqlanmayapti (disk to\u2018lami?): qabul to\u2018xtadi", true},
      {true, 0, packet, Lang::ru,
       "\u0420\u0435\u0437\u0443\u043b\u044c\u0442\u0430\u0442\u044b \u043d\u0435 "
       "\u0441\u043e\u0445\u0440\u0430\u043d\u044f\u044e\u0442\u0441\u044f (\u0434\u0438\u0441\u043a "
       "\u043f\u043e\u043b\u043e\u043d?): \u043d\u043e\u0432\u044b\u0435 \u043d\u0435 "
       "\u043f\u0440\u0438\u043d\u0438\u043c\u0430\u044e\u0442\u0441\u044f",
       true},
      {false, packet, packet + 1, Lang::en, "Listener is restarting automatically", true},
  };
  // The age of the packet is printed on a failure, as it tells rows with the same language apart.
  for (const Case& c : cases)
    EXPECT_EQ(connection_status_text(c.running, c.last_packet, c.now, c.lang, c.held), c.text) << c.now - c.last_packet;
}
