/*
 * Converts a ResultItem to and from JSON and runs the queue that carries events to the window
 * thread. The JSON side walks two parallel tables, key names and member pointers, paired by index
 * alone. The queue side keeps an atomic tally of queued results in step with the deque: puts raise
 * it and takes lower it, both under the mutex. Producers blocked in wait_for_room are woken from
 * the take path, through taken_locked.
 */
#include "common/records.hpp"

namespace vx {

const std::array<std::string_view, ResultItem::kFieldCount>& ResultItem::field_names() {
  static const std::array<std::string_view, kFieldCount> names = {
      "timestamp",  "protocol",     "source_addr",     "sample_id",
      "patient_id", "patient_name", "test_code",       "test_name",
      "value",      "unit",         "reference_range", "abnormal_flag",
      "status",     "raw_line",     "attachment_path", "message_control_id"};
  return names;
}

// Entry i must point at the member that field_names() names at i, here and in the mutable
// overload; swapping two entries in one table would silently store values under the wrong keys.
std::array<const std::string*, ResultItem::kFieldCount> ResultItem::fields() const {
  return {&timestamp,  &protocol,     &source_addr,     &sample_id,
          &patient_id, &patient_name, &test_code,       &test_name,
          &value,      &unit,         &reference_range, &abnormal_flag,
          &status,     &raw_line,     &attachment_path, &message_control_id};
}

std::array<std::string*, ResultItem::kFieldCount> ResultItem::fields() {
  return {&timestamp,  &protocol,     &source_addr,     &sample_id,
          &patient_id, &patient_name, &test_code,       &test_name,
          &value,      &unit,         &reference_range, &abnormal_flag,
          &status,     &raw_line,     &attachment_path, &message_control_id};
}

void to_json(ojson& j, const ResultItem& item) {
  j = ojson::object();
  // One allocation for the sixteen keys instead of regrowing (and copying keys) five times.
  j.get_ref<ojson::object_t&>().reserve(ResultItem::kFieldCount);
  const auto& names = ResultItem::field_names();
  auto f = item.fields();
  for (std::size_t i = 0; i < ResultItem::kFieldCount; ++i) j[std::string(names[i])] = *f[i];
}

// A non-string value is kept as its JSON text, so the number 5 becomes "5" and true becomes
// "true". When j is not an object, find gives end() and every field is cleared.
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

std::size_t UiQueue::results_of(const UiEvent& ev) {
  const auto* results = std::get_if<ResultsEvent>(&ev);
  return results ? results->items.size() : 0;
}

// Called with the lock held after results left the queue: a waiter whose limit is met wakes.
void UiQueue::taken_locked(std::size_t n) {
  const std::size_t held = results_.load(std::memory_order_relaxed);
  // Clamped at zero because the count is unsigned and a plain subtraction could wrap to a huge
  // value.
  results_.store(n < held ? held - n : 0, std::memory_order_relaxed);
  if (waiting_ && results_.load(std::memory_order_relaxed) <= wait_limit_) room_.notify_all();
}

void UiQueue::put(UiEvent ev) {
  std::lock_guard lk(mu_);
  results_.fetch_add(results_of(ev), std::memory_order_relaxed);
  q_.push_back(std::move(ev));
}

void UiQueue::put_all(std::vector<UiEvent>& evs) {
  if (evs.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (auto& ev : evs) {
      results_.fetch_add(results_of(ev), std::memory_order_relaxed);
      q_.push_back(std::move(ev));
    }
  }
  // Runs after the lock is released, so destroying the moved-from events does not hold up other
  // threads.
  evs.clear();
}

std::vector<UiEvent> UiQueue::take(std::size_t max) {
  std::vector<UiEvent> out;
  std::lock_guard lk(mu_);
  std::size_t n = q_.size() < max ? q_.size() : max;
  out.reserve(n);
  std::size_t results = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Counted before the move: a moved-from ResultsEvent has an empty list and would count as
    // zero.
    results += results_of(q_.front());
    out.push_back(std::move(q_.front()));
    q_.pop_front();
  }
  taken_locked(results);
  return out;
}

std::vector<UiEvent> UiQueue::take(std::size_t max, std::size_t max_results) {
  std::vector<UiEvent> out;
  std::lock_guard lk(mu_);
  out.reserve(q_.size() < max ? q_.size() : max);
  std::size_t results = 0;
  // The budget is checked before an event is added, so it can be overshot: with max_results 100
  // and events of 60 results each, two are taken (120) and the third stays. The out.empty() test
  // lets one oversized event through, so the queue cannot get stuck behind it; max 0 still takes
  // nothing.
  while (!q_.empty() && out.size() < max && (out.empty() || results < max_results)) {
    UiEvent& ev = q_.front();
    results += results_of(ev);
    out.push_back(std::move(ev));
    q_.pop_front();
  }
  taken_locked(results);
  return out;
}

void UiQueue::put_front(std::vector<UiEvent> events) {
  std::lock_guard lk(mu_);
  // Walks backwards because each push_front lands ahead of the last: returning A, B to a queue
  // holding C pushes B, then A, giving A, B, C.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    results_.fetch_add(results_of(*it), std::memory_order_relaxed);
    q_.push_front(std::move(*it));
  }
}

bool UiQueue::empty() const {
  std::lock_guard lk(mu_);
  return q_.empty();
}

std::size_t UiQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

std::size_t UiQueue::results() const { return results_.load(std::memory_order_relaxed); }

bool UiQueue::wait_for_room(std::size_t limit, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (results_.load(std::memory_order_relaxed) <= limit) return true;
  // Several producers may wait with different limits: the lowest one decides when to wake.
  if (waiting_ == 0 || limit < wait_limit_) wait_limit_ = limit;
  ++waiting_;
  // The wait gives up the mutex, so puts and takes go on meanwhile, and holds it again on return,
  // which keeps the waiting_ decrement guarded. On timeout the result is the condition's value at
  // that moment.
  const bool room = room_.wait_for(lk, timeout, [&] { return results_.load(std::memory_order_relaxed) <= limit; });
  --waiting_;
  return room;
}

}  // namespace vx
