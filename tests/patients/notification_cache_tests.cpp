// The notification cache: cleaning of service entries, the merge with its limits and kept read
// marks, the pop-up rule, loading damaged files and the write through a temporary sibling.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json_io.hpp"
#include "patients/notification_cache.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Feeds hand-built JSON replies and fixed clock times to the cache functions, so that expiry, sync
// stamps and order can be checked exactly. A merge changes the cache in place and returns the ids
// to pop up; the visible list, the save and the load then work on that state. The time texts
// handed to this helper must parse, because it dereferences the parse result directly.
SysTime at(const char* iso) { return *parse_iso_time(iso); }

ojson notice(std::int64_t id, const std::string& published, bool popup = true) {
  return ojson{{"id", id},       {"title", "N" + std::to_string(id)}, {"html", "<p>x</p>"}, {"priority", "info"},
               {"popup", popup}, {"published_at", published}};
}

std::vector<std::int64_t> ids(const std::vector<Notice>& ns) {
  std::vector<std::int64_t> out;
  for (const Notice& n : ns) out.push_back(n.id);
  return out;
}

}  // namespace

TEST(NotificationCache, CleaningConvertsIdsAndPriorityAndDefaultsPopup) {
  struct Case {
    ojson raw;
    std::optional<std::int64_t> id;
    std::string priority;
    bool popup;
  };
  // Fractions are cut (7.9 gives 7) and digit strings converted. An unknown priority such as
  // "urgent" becomes info, and a null popup counts as not given, hence true. Zero, negative and
  // unreadable ids reject the whole entry.
  const Case cases[] = {
      {{{"id", 5}}, 5, "info", true},
      {{{"id", 7.9}, {"priority", "WARNING"}}, 7, "warning", true},
      {{{"id", "12"}, {"priority", "Critical"}, {"popup", false}}, 12, "critical", false},
      {{{"id", 3}, {"priority", "urgent"}}, 3, "info", true},
      {{{"id", 3}, {"priority", "success"}, {"popup", nullptr}}, 3, "success", true},
      {{{"id", 0}}, std::nullopt, "", true},
      {{{"id", -4}}, std::nullopt, "", true},
      {{{"id", "abc"}}, std::nullopt, "", true},
      {{{"title", "no id"}}, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.dump());
    const std::optional<Notice> n = clean_notice(c.raw);
    ASSERT_EQ(n.has_value(), c.id.has_value());
    if (!n) continue;
    EXPECT_EQ(n->id, *c.id);
    EXPECT_EQ(n->priority, c.priority);
    EXPECT_EQ(n->popup, c.popup);
  }
}

TEST(NotificationCache, MergeKeepsFirst200InReplyOrderAndCutsTextsAndKeepsReadMarks) {
  NotificationCache cache;
  Notice read;
  read.id = 2;
  read.read_at = "2026-01-01T10:00:00Z";
  read.published_at = "2026-01-01T09:00:00Z";
  // The read mark exists only here: no reply entry carries read_at, so a merge that simply
  // replaced the items would lose it.
  cache.items = {read};
  std::vector<ojson> reply;
  for (int i = 1; i <= 250; ++i) reply.push_back(notice(i, "2026-01-02T00:00:00Z", false));
  reply[0]["title"] = std::string(250, 'T');
  reply[0]["html"] = std::string(100'050, 'h');
  // It sits among the first 200 raw entries: if it used up a slot, the last id kept would be 199
  // instead of 200.
  reply.insert(reply.begin() + 1, ojson{{"id", "bad"}});  // dropped, not counted
  merge_server_notices(cache, reply, at("2026-01-03T04:05:06Z"));

  ASSERT_EQ(cache.items.size(), 200u);
  EXPECT_EQ(cache.items.front().id, 1);
  EXPECT_EQ(cache.items.back().id, 200);
  EXPECT_EQ(cache.items[0].title, std::string(200, 'T'));
  EXPECT_EQ(cache.items[0].html.size(), 100'000u);
  EXPECT_EQ(cache.items[1].read_at, "2026-01-01T10:00:00Z");  // id 2 kept its local mark
  EXPECT_EQ(cache.last_sync, "2026-01-03T04:05:06Z");
}

TEST(NotificationCache, PopupsAreUnreadVisibleUnseenNewestFirstAndSeenIdsKeep500Largest) {
  NotificationCache cache;
  // Together with the newly popped 4, 2 and 1 these make 501 ids, one over the limit, so exactly
  // the smallest is dropped.
  for (std::int64_t i = 1000; i < 1498; ++i) cache.popup_seen.push_back(i);  // 498 seen
  const SysTime now = at("2026-02-01T12:00:00Z");
  std::vector<ojson> reply = {
      notice(1, "2026-01-05T00:00:00Z"),        notice(2, "2026-01-07T00:00:00Z"),
      notice(3, "2026-01-09T00:00:00Z", false),  // no pop-up wanted
      notice(1000, "2026-01-09T00:00:00Z"),      // seen before
      notice(4, "2026-01-08T00:00:00Z"),
  };
  reply.push_back(notice(5, "2026-01-10T00:00:00Z"));
  reply.back()["expires_at"] = "2026-02-01T12:00:00Z";  // expires now: neither listed nor popped
  reply.push_back(notice(6, "2026-01-06T00:00:00Z"));
  // A read notice stays in the visible list but does not pop up.
  reply.back()["read_at"] = "2026-01-06T01:00:00Z";

  // Ids 3, 1000, 5 and 6 drop out by flag, seen list, expiry and read mark. The rest go by
  // publication date: January 8, 7, 5.
  EXPECT_EQ(merge_server_notices(cache, reply, now), (std::vector<std::int64_t>{4, 2, 1}));
  // 1000 and 3 share a date, and the larger id comes first although 3 stood earlier in the reply.
  EXPECT_EQ(ids(visible_notices(cache, now)), (std::vector<std::int64_t>{1000, 3, 4, 2, 6, 1}));
  ASSERT_EQ(cache.popup_seen.size(), 500u);
  EXPECT_EQ(cache.popup_seen.front(), 2);  // 1 fell out: the 500 largest stay, ascending
  EXPECT_EQ(cache.popup_seen.back(), 1497);
  // Only the id that fell out of the seen list can pop up again.
  EXPECT_EQ(merge_server_notices(cache, reply, now), (std::vector<std::int64_t>{1}));
}

TEST(NotificationCache, SaveWritesIndentedUtf8ThroughATemporarySiblingAndLoadsBack) {
  TempDir tmp;
  const fs::path file = tmp.path / "data" / "vexal_notifications.json";  // folder made by the save
  NotificationCache cache;
  merge_server_notices(cache, {ojson{{"id", 9}, {"title", "Yangilik — ўзгариш"}}}, at("2026-03-05T07:08:09Z"));
  ASSERT_TRUE(save_notification_cache(file, cache));

  const std::string text = read_text(file);
  EXPECT_NE(text.find("\n  \"schema\": 1"), std::string::npos);
  EXPECT_NE(text.find("Yangilik — ўзгариш"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().filename(), "vexal_notifications.json");  // no temporary left behind
  const NotificationCache back = load_notification_cache(file);
  EXPECT_EQ(notification_cache_json(back), notification_cache_json(cache));
  // The merge noted 9 as seen because popup defaults to true; keeping that in the file stops the
  // notice from popping up again after a restart.
  EXPECT_EQ(back.popup_seen, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(back.last_sync, "2026-03-05T07:08:09Z");
  // The parent path runs through a regular file, so no folder can be made there; the save must
  // return false, not throw.
  EXPECT_FALSE(save_notification_cache(file / "not-a-folder" / "x.json", cache));  // ignored, reported
}

TEST(NotificationCache, DamagedFilesGiveTheDefaultCache) {
  TempDir tmp;
  const fs::path file = tmp.path / "vexal_notifications.json";
  // The third text is valid JSON with a good item, yet one non-numeric seen id discards the whole
  // file, last_sync included.
  const char* texts[] = {
      "{not json",
      "[1, 2]",
      R"({"schema": 1, "items": [{"id": 1}], "popup_seen": [1, "x"], "last_sync": "2026-01-01T00:00:00Z"})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::ofstream(file, std::ios::trunc) << t;
    const NotificationCache c = load_notification_cache(file);
    EXPECT_TRUE(c.items.empty());
    EXPECT_TRUE(c.popup_seen.empty());
    EXPECT_TRUE(c.last_sync.empty());
  }
  std::ofstream(file, std::ios::trunc)
      << R"({"items": [{"id": 0}, {"id": 2}], "popup_seen": [3, 1, 3, -1, 2.5], "last_sync": "x"})";
  const NotificationCache c = load_notification_cache(file);
  // The file loads without a schema key. Here bad values are dropped one by one: id 0 and seen id
  // -1 go, 2.5 is cut to 2, the double 3 merges, and the list comes out ascending.
  EXPECT_EQ(ids(c.items), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(c.popup_seen, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(c.last_sync, "x");
  EXPECT_TRUE(load_notification_cache(tmp.path / "missing.json").items.empty());
}

TEST(NotificationCache, TimeStampsParseAsUtcUnlessTheyCarryAZone) {
  struct Case {
    const char* text;
    const char* utc;  // nullptr: does not parse
  };
  // A zone offset is taken off: 07:08:09 at +05:00 is 02:08:09 UTC, with the fraction cut. Missing
  // seconds or a missing time count as zero. February 30 fails instead of rolling over into March.
  const Case cases[] = {
      {"2026-03-05T07:08:09Z", "2026-03-05T07:08:09Z"},
      {"2026-03-05T07:08:09", "2026-03-05T07:08:09Z"},
      {"2026-03-05 07:08", "2026-03-05T07:08:00Z"},
      {"2026-03-05T07:08:09.123456+05:00", "2026-03-05T02:08:09Z"},
      {"2026-03-05", "2026-03-05T00:00:00Z"},
      {"2026-02-30T00:00:00Z", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SysTime> t = parse_iso_time(c.text);
    ASSERT_EQ(t.has_value(), c.utc != nullptr);
    if (t) {
      EXPECT_EQ(iso_utc(*t), c.utc);
    }
  }
}
