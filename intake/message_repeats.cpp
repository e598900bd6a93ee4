#include "intake/message_repeats.hpp"

#include <functional>
#include <string_view>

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
  if (taken_.insert(message).second) {
    open.samples.insert(message);
    return false;
  }
  repeat_began_ = !open.repeat;
  open.repeat = true;
  return true;
}

}  // namespace vx
