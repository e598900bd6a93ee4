#include "intake/message_repeats.hpp"

#include <functional>
#include <optional>
#include <string_view>

#include "common/dates.hpp"
#include "common/json_text.hpp"
#include "common/text.hpp"

namespace vx {

namespace {
// Messages kept open: more than the connections the listener keeps at once, whose lines may
// arrive interleaved.
constexpr std::size_t kOpenMessages = 1024;

std::uint64_t hash_of(std::string_view s) { return std::hash<std::string_view>{}(s); }

// A line is told from the other lines of its message by its start (the segment's set id comes
// first); an image line's long payload needs no hashing.
std::uint64_t line_hash(std::string_view line) {
  constexpr std::size_t kPrefix = 160;
  return hash_of(line.substr(0, kPrefix)) ^ (line.size() * 0x9E3779B97F4A7C15ULL);
}
}  // namespace

namespace {
// A receipt time "YYYY-MM-DD HH:MM:SS" (what the listener writes) as seconds since 1970 read as
// UTC, else none: the comparison needs only differences.
std::optional<std::int64_t> receipt_seconds(std::string_view t) {
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> { return date_digits(t.substr(at, n), n, n); };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se || *mo < 1 || *mo > 12) return std::nullopt;
  // The day is added, not checked: a day past its month still orders as before.
  const std::int64_t days = days_from_civil(*y, static_cast<unsigned>(*mo), 1) + (*d - 1);
  return days * 86400 + *h * 3600 + *mi * 60 + *se;
}
}  // namespace

void MessageRepeats::forget_old(std::int64_t now) {
  while (!taken_order_.empty()) {
    const auto [message, at] = taken_order_.front();
    const bool too_old = now != kNoTime && at != kNoTime && now - at > kRepeatSeconds;
    if (!too_old && taken_order_.size() < kTakenMessages) break;  // room for the one taken next
    // A message taken again later has a newer time in the map: that entry stays.
    if (auto it = taken_.find(message); it != taken_.end() && it->second == at) taken_.erase(it);
    taken_order_.pop_front();
  }
}

MessageRepeats::Open& MessageRepeats::open_for(const std::string& key, bool& fresh) {
  auto it = open_.find(key);
  fresh = it == open_.end();
  if (!fresh) return it->second;
  if (open_order_.size() >= kOpenMessages) {
    open_.erase(open_order_.front());
    open_order_.pop_front();
  }
  open_order_.push_back(key);
  return open_[key];
}

bool MessageRepeats::repeated(const ojson& item) {
  repeat_began_ = false;
  if (!item.is_object()) return false;
  std::string scratch;
  control_.assign(trim_view(text_view_of(item, "message_control_id", scratch)));
  if (control_.empty()) return false;
  source_.assign(trim_view(text_view_of(item, "source_addr", scratch)));
  std::string_view host = source_;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  std::string_view sample = trim_view(text_view_of(item, "sample_id", scratch_));
  std::string patient_scratch;
  if (sample.empty()) sample = trim_view(text_view_of(item, "patient_id", patient_scratch));
  key_.clear();
  key_.append(host).push_back('\x1f');
  key_.append(control_).push_back('\x1f');
  key_.append(sample);
  const std::uint64_t message = hash_of(key_);
  const std::string_view line = text_view_of(item, "raw_line", scratch);
  const std::uint64_t line_id = line_hash(line);

  open_key_.assign(source_).push_back('\x1f');
  open_key_.append(control_);
  bool fresh = false;
  Open& open = open_for(open_key_, fresh);
  // The same control id goes on while its lines are new; a line seen again begins the next send.
  if (!fresh && !line.empty() && open.lines.contains(line_id)) {
    open.lines.clear();
    open.samples.clear();
    open.repeat = false;
  }
  if (!line.empty()) open.lines.insert(line_id);
  if (open.samples.contains(message)) return false;
  const std::optional<std::int64_t> at = receipt_seconds(trim_view(text_view_of(item, "timestamp", scratch)));
  const std::int64_t now = at ? *at : kNoTime;
  forget_old(now);
  auto [it, fresh_message] = taken_.try_emplace(message, now);
  // Behind a newer entry after the clock went back, an old one can outlive forget_old.
  if (!fresh_message && now != kNoTime && it->second != kNoTime && now - it->second > kRepeatSeconds) {
    it->second = now;
    fresh_message = true;
  }
  if (fresh_message) {
    taken_order_.emplace_back(message, now);
    open.samples.insert(message);
    return false;
  }
  repeat_began_ = !open.repeat;
  open.repeat = true;
  return true;
}

}  // namespace vx
