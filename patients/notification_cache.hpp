#pragma once
// The notification center's offline cache ("vexal_notifications.json"): the cleaned notices, the
// ids that have popped up and the time of the last merge. Pure data and file work; the window
// thread owns the one in memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::size_t kMaxCachedNotices = 200;
inline constexpr std::size_t kMaxPopupSeen = 500;
inline constexpr std::size_t kMaxNoticeTitle = 200;     // characters
inline constexpr std::size_t kMaxNoticeHtml = 100'000;  // characters

struct Notice {
  std::int64_t id = 0;
  std::string title;
  std::string html;
  std::string priority = "info";  // "info", "success", "warning" or "critical"
  bool popup = true;
  std::string published_at;
  std::string expires_at;  // empty: no expiry
  std::string read_at;     // empty: unread
  bool read() const { return !read_at.empty(); }
};

// The cleaned form of a service or cache entry; none when its id is not a positive whole number.
std::optional<Notice> clean_notice(const ojson& raw);
ojson notice_json(const Notice& n);

struct NotificationCache {
  int schema = 1;
  std::vector<Notice> items;             // at most 200, in the service's order
  std::vector<std::int64_t> popup_seen;  // ascending, distinct, at most 500
  std::string last_sync;                 // empty: never synchronised
};

using SysTime = std::chrono::system_clock::time_point;

// An ISO 8601 date-time ("Z", an offset or no zone, which counts as UTC); none when it does not parse.
std::optional<SysTime> parse_iso_time(std::string_view text);
// UTC to the second with a trailing Z: 2026-03-05T07:08:09Z.
std::string iso_utc(SysTime t);

// Damaged or missing files give the default cache.
NotificationCache load_notification_cache(const std::filesystem::path& file);
ojson notification_cache_json(const NotificationCache& cache);
// Through a temporary sibling and a rename, creating the folder; false when it failed.
bool save_notification_cache(const std::filesystem::path& file, const NotificationCache& cache) noexcept;

// Not expired at `now`, newest first by `published_at` text, then by id.
std::vector<Notice> visible_notices(const NotificationCache& cache, SysTime now);
const Notice* find_notice(const NotificationCache& cache, std::int64_t id);

// The reply laid into the cache (read marks of visible notices kept, `last_sync` now, seen ids
// updated); the ids to pop up, newest first.
std::vector<std::int64_t> merge_server_notices(NotificationCache& cache, const std::vector<ojson>& reply, SysTime now);

// The `popup_seen` rule: distinct, ascending, the 500 largest.
std::vector<std::int64_t> keep_popup_seen(std::vector<std::int64_t> ids);

}  // namespace vx
