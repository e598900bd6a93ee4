#include "common/records.hpp"

namespace vx {

const std::array<std::string_view, ResultItem::kFieldCount>& ResultItem::field_names() {
  static const std::array<std::string_view, kFieldCount> names = {
      "timestamp", "protocol",        "source_addr",  "sample_id", "patient_id", "patient_name",
      "test_code", "test_name",       "value",        "unit",      "reference_range", "abnormal_flag",
      "status",    "raw_line",        "attachment_path", "message_control_id"};
  return names;
}

std::array<const std::string*, ResultItem::kFieldCount> ResultItem::fields() const {
  return {&timestamp, &protocol, &source_addr, &sample_id,     &patient_id,     &patient_name,
          &test_code, &test_name, &value,      &unit,          &reference_range, &abnormal_flag,
          &status,    &raw_line,  &attachment_path, &message_control_id};
}

std::array<std::string*, ResultItem::kFieldCount> ResultItem::fields() {
  return {&timestamp, &protocol, &source_addr, &sample_id,     &patient_id,     &patient_name,
          &test_code, &test_name, &value,      &unit,          &reference_range, &abnormal_flag,
          &status,    &raw_line,  &attachment_path, &message_control_id};
}

void to_json(ojson& j, const ResultItem& item) {
  j = ojson::object();
  // One allocation for the sixteen keys instead of regrowing (and copying keys) five times.
  j.get_ref<ojson::object_t&>().reserve(ResultItem::kFieldCount);
  const auto& names = ResultItem::field_names();
  auto f = item.fields();
  for (std::size_t i = 0; i < ResultItem::kFieldCount; ++i) j[std::string(names[i])] = *f[i];
}

void from_json(const ojson& j, ResultItem& item) {
  const auto& names = ResultItem::field_names();
  auto f = item.fields();
  for (std::size_t i = 0; i < ResultItem::kFieldCount; ++i) {
    auto it = j.find(std::string(names[i]));
    if (it == j.end() || it->is_null()) {
      f[i]->clear();
    } else if (it->is_string()) {
      *f[i] = it->get<std::string>();
    } else {
      *f[i] = it->dump();
    }
  }
}

void UiQueue::put(UiEvent ev) {
  std::lock_guard lk(mu_);
  q_.push_back(std::move(ev));
}

void UiQueue::put_all(std::vector<UiEvent>& evs) {
  if (evs.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (auto& ev : evs) q_.push_back(std::move(ev));
  }
  evs.clear();
}

std::vector<UiEvent> UiQueue::take(std::size_t max) {
  std::vector<UiEvent> out;
  std::lock_guard lk(mu_);
  std::size_t n = q_.size() < max ? q_.size() : max;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  return out;
}

std::vector<UiEvent> UiQueue::take(std::size_t max, std::size_t max_results) {
  std::vector<UiEvent> out;
  std::lock_guard lk(mu_);
  out.reserve(q_.size() < max ? q_.size() : max);
  std::size_t results = 0;
  while (!q_.empty() && out.size() < max && (out.empty() || results < max_results)) {
    UiEvent& ev = q_.front();
    if (ev.kind == "results") results += ev.payload.is_array() ? ev.payload.size() : 0;
    else if (ev.kind == "result") ++results;
    out.push_back(std::move(ev));
    q_.pop_front();
  }
  return out;
}

void UiQueue::put_front(std::vector<UiEvent> events) {
  std::lock_guard lk(mu_);
  for (auto it = events.rbegin(); it != events.rend(); ++it) q_.push_front(std::move(*it));
}

bool UiQueue::empty() const {
  std::lock_guard lk(mu_);
  return q_.empty();
}

std::size_t UiQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

}  // namespace vx
