/*
 * Keeps a local copy of notices: reads it from a JSON file, folds server replies into it, picks
 * what to show and writes it back. Entries from the file and from the server both pass through
 * clean_notice, so cached notices share one normal form. Merging changes only the cache in memory;
 * a caller that wants the result on disk saves it afterwards. The list of popup ids already handed
 * out lives in the same cache and keeps a notice from popping up again at the next merge.
 */
#include "patients/notification_cache.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "common/json_io.hpp"
#include "common/text.hpp"
#include "patients/notification_client.hpp"
#include "reports/print_output.hpp"

namespace vx {

namespace {

// Missing and null both give "", while a value of another type gives its JSON text, so the number
// 5 becomes "5". The caller must pass an object.
std::string text_of(const ojson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Reads exactly n ASCII digits starting at position at. The length check comes first, so callers
// may probe past the end; on false, out may hold a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

// Rejects an entry only for its shape or its id; every other field falls back to a usable value.
std::optional<Notice> clean_notice(const ojson& raw) {
  if (!raw.is_object()) return std::nullopt;
  auto idv = raw.find("id");
  if (idv == raw.end()) return std::nullopt;
  std::optional<std::int64_t> id = notice_id_of(*idv);
  if (!id || *id <= 0) return std::nullopt;
  Notice n;
  n.id = *id;
  // The limit applies to the decoded text, because decoding comes before the cut.
  n.title = cut_characters(safe_decode(text_of(raw, "title")), kMaxNoticeTitle);
  n.html = cut_characters(safe_decode(text_of(raw, "html")), kMaxNoticeHtml);
  std::string p = text_of(raw, "priority");
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching is done on the lower-cased text, so "WARNING" is kept as "warning"; anything unknown
  // or missing becomes "info".
  n.priority = (p == "success" || p == "warning" || p == "critical") ? p : "info";
  // A missing or null popup, or one that is an array or object, leaves the default of Notice in
  // place.
  if (auto pop = raw.find("popup"); pop != raw.end() && !pop->is_null()) {
    if (pop->is_boolean())
      n.popup = pop->get<bool>();
    else if (pop->is_number())
      n.popup = pop->get<double>() != 0;
    else if (pop->is_string())
      n.popup = !pop->get<std::string>().empty();
  }
  n.published_at = text_of(raw, "published_at");
  n.expires_at = text_of(raw, "expires_at");
  n.read_at = text_of(raw, "read_at");
  return n;
}

// Writes the same keys clean_notice reads, so a saved notice can be loaded again; a key changed
// here must change there too.
ojson notice_json(const Notice& n) {
  ojson j = ojson::object();
  j["id"] = n.id;
  j["title"] = n.title;
  j["html"] = n.html;
  j["priority"] = n.priority;
  j["popup"] = n.popup;
  j["published_at"] = n.published_at;
  j["expires_at"] = n.expires_at;
  j["read_at"] = n.read_at;
  return j;
}

// Accepts a date alone (midnight) or a date with hours and minutes, optionally seconds, a fraction
// and an offset. A time without an offset is taken as UTC. Any leftover character makes the whole
// text invalid.
std::optional<SysTime> parse_iso_time(std::string_view raw) {
  const std::string s = trim(raw);
  int y, mo, d, h = 0, mi = 0, se = 0;
  // The size test must stay ahead of the s[4] and s[7] accesses.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d))
    return std::nullopt;
  std::size_t at = 10;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != 't' && s[at] != ' ') return std::nullopt;
    if (!digits(s, at + 1, 2, h) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, mi))
      return std::nullopt;
    at += 6;
    if (at < s.size() && s[at] == ':') {
      if (!digits(s, at + 1, 2, se)) return std::nullopt;
      at += 3;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        ++at;
        const std::size_t from = at;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
        if (at == from) return std::nullopt;
      }
    }
  }
  int offset_min = 0;
  if (at < s.size()) {
    if ((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size()) {
      ++at;
    } else if (s[at] == '+' || s[at] == '-') {
      const int sign = s[at] == '-' ? -1 : 1;
      int oh, om = 0;
      if (!digits(s, at + 1, 2, oh)) return std::nullopt;
      std::size_t k = at + 3;
      // The colon is optional and so are the minutes: "+05:30", "+0530" and "+05" all pass.
      if (k < s.size() && s[k] == ':') ++k;
      if (k < s.size()) {
        if (!digits(s, k, 2, om)) return std::nullopt;
        k += 2;
      }
      if (k != s.size() || oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (oh * 60 + om);
      at = k;
    } else {
      return std::nullopt;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Only here are the ranges checked, the digits having been read blindly; ok() also refuses days
  // the month lacks.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  // Local time minus its offset is UTC: 10:00 with "+05:30" has offset_min 330 and gives 04:30.
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
}

std::string iso_utc(SysTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays non-negative even before the epoch.
  // 90061 seconds after the epoch is day 1 plus 3661 seconds, printed as 01:01:01.
  const auto secs = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{days};
  const hh_mm_ss hms{secs - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Returns the ids ascending, without duplicates or non-positive values.
std::vector<std::int64_t> keep_popup_seen(std::vector<std::int64_t> ids) {
  std::set<std::int64_t> distinct;
  for (std::int64_t id : ids)
    if (id > 0) distinct.insert(id);
  std::vector<std::int64_t> out(distinct.begin(), distinct.end());
  // The set is ordered, so the front holds the smallest ids; over the limit those are forgotten
  // and the largest survive.
  if (out.size() > kMaxPopupSeen) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxPopupSeen));
  return out;
}

// Never fails outwardly: an unreadable file or an exception gives an empty cache, not a
// half-filled one.
NotificationCache load_notification_cache(const std::filesystem::path& file) {
  NotificationCache cache;
  try {
    const JsonRead read = read_json_file(file);
    if (!read.value || !read.value->is_object()) return {};
    const ojson& j = *read.value;
    if (auto it = j.find("items"); it != j.end() && it->is_array())
      for (const ojson& raw : *it) {
        // Counts accepted notices, so rejected entries do not use up the limit.
        if (cache.items.size() >= kMaxCachedNotices) break;
        if (std::optional<Notice> n = clean_notice(raw)) cache.items.push_back(std::move(*n));
      }
    if (auto it = j.find("popup_seen"); it != j.end() && it->is_array()) {
      std::vector<std::int64_t> seen;
      for (const ojson& v : *it) {
        std::optional<std::int64_t> id = notice_id_of(v);
        if (!id) return {};  // one bad entry: the whole file counts as unreadable
        seen.push_back(*id);
      }
      cache.popup_seen = keep_popup_seen(std::move(seen));
    }
    cache.last_sync = text_of(j, "last_sync");
  } catch (...) {
    return {};
  }
  return cache;
}

ojson notification_cache_json(const NotificationCache& cache) {
  ojson j = ojson::object();
  j["schema"] = 1;
  ojson items = ojson::array();
  for (const Notice& n : cache.items) items.push_back(notice_json(n));
  j["items"] = std::move(items);
  j["popup_seen"] = cache.popup_seen;
  j["last_sync"] = cache.last_sync;
  return j;
}

// Every exception ends as false, which noexcept depends on.
bool save_notification_cache(const std::filesystem::path& file, const NotificationCache& cache) noexcept {
  try {
    std::filesystem::create_directories(file.parent_path());
    write_json_atomic(file, notification_cache_json(cache));
    return true;
  } catch (...) {
    return false;
  }
}

std::vector<Notice> visible_notices(const NotificationCache& cache, SysTime now) {
  std::vector<Notice> out;
  for (const Notice& n : cache.items) {
    const std::optional<SysTime> expires = parse_iso_time(n.expires_at);
    // A notice expires at the exact moment given. An empty or unparsable expiry never hides it.
    if (expires && *expires <= now) continue;
    out.push_back(n);
  }
  std::stable_sort(out.begin(), out.end(), [](const Notice& a, const Notice& b) {
    // Newest first, compared as text rather than as parsed times; an empty published_at therefore
    // sorts last. Equal stamps put the larger id first.
    if (a.published_at != b.published_at) return a.published_at > b.published_at;
    return a.id > b.id;
  });
  return out;
}

// The pointer refers into cache.items and must not be used after a merge, which replaces that
// vector.
const Notice* find_notice(const NotificationCache& cache, std::int64_t id) {
  for (const Notice& n : cache.items)
    if (n.id == id) return &n;
  return nullptr;
}

// Replaces the cached notices with the reply, so those absent from it disappear. Returns the ids
// to pop up now, in display order.
std::vector<std::int64_t> merge_server_notices(NotificationCache& cache, const std::vector<ojson>& reply, SysTime now) {
  // Collected before cache.items is replaced, since the local read marks exist only there. Notices
  // already expired pass on no mark.
  std::map<std::int64_t, std::string> kept_marks;
  for (const Notice& n : visible_notices(cache, now))
    if (n.read()) kept_marks.emplace(n.id, n.read_at);
  std::vector<Notice> items;
  for (const ojson& raw : reply) {
    if (items.size() >= kMaxCachedNotices) break;
    std::optional<Notice> n = clean_notice(raw);
    if (!n) continue;
    // A read mark sent by the server wins; the local one only fills a gap.
    if (!n->read())
      if (auto it = kept_marks.find(n->id); it != kept_marks.end()) n->read_at = it->second;
    items.push_back(std::move(*n));
  }
  cache.items = std::move(items);
  cache.last_sync = iso_utc(now);
  const std::set<std::int64_t> seen(cache.popup_seen.begin(), cache.popup_seen.end());
  std::vector<std::int64_t> popups;
  // Runs on the new items with their restored marks, so a notice read locally does not pop up even
  // if the server still reports it unread.
  for (const Notice& n : visible_notices(cache, now))
    if (n.popup && !n.read() && !seen.count(n.id)) popups.push_back(n.id);
  std::vector<std::int64_t> all = cache.popup_seen;
  all.insert(all.end(), popups.begin(), popups.end());
  // Returned ids count as seen at once, whether or not the caller shows them. With 3 seen and
  // popups 7 and 5, the list becomes 3, 5, 7.
  cache.popup_seen = keep_popup_seen(std::move(all));
  return popups;
}

}  // namespace vx
