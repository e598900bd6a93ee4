#pragma once
// Records shared across the layers: ResultItem and UiEvent with its queue.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vx {

using ojson = nlohmann::ordered_json;

// One parsed result line. Field order is the CSV column order and the JSONL key order.
struct ResultItem {
  std::string timestamp;
  std::string protocol;
  std::string source_addr;
  std::string sample_id;
  std::string patient_id;
  std::string patient_name;
  std::string test_code;
  std::string test_name;
  std::string value;
  std::string unit;
  std::string reference_range;
  std::string abnormal_flag;
  std::string status;
  std::string raw_line;
  std::string attachment_path;
  std::string message_control_id;

  static constexpr std::size_t kFieldCount = 16;
  static const std::array<std::string_view, kFieldCount>& field_names();
  std::array<const std::string*, kFieldCount> fields() const;
  std::array<std::string*, kFieldCount> fields();
  bool operator==(const ResultItem&) const = default;
};

void to_json(ojson& j, const ResultItem& item);
void from_json(const ojson& j, ResultItem& item);  // missing or non-text keys give ""

// A (kind, payload) pair on the application's UI queue. Kinds: log, status, client, packet, result,
// results (the items of one chunk, in their order, as a list).
struct UiEvent {
  std::string kind;
  ojson payload;
};

// Thread-safe unbounded FIFO: producers on any thread, one consumer on the window thread.
class UiQueue {
 public:
  void put(UiEvent ev);
  void put(std::string kind, ojson payload) { put(UiEvent{std::move(kind), std::move(payload)}); }
  // Appends all of evs, in order, under one lock, and empties evs.
  void put_all(std::vector<UiEvent>& evs);
  // Takes at most max events, oldest first.
  std::vector<UiEvent> take(std::size_t max);
  // As take(max), and stops before the next event once the events taken hold max_results results
  // (a "result" holds one, a "results" its items); the first event is always taken.
  std::vector<UiEvent> take(std::size_t max, std::size_t max_results);
  // Puts events back at the head, in their order (a pass that stopped early).
  void put_front(std::vector<UiEvent> events);
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<UiEvent> q_;
};

// The link status the window shows: packets seen and the times of the last packet and result.
struct LinkActivity {
  long long packets = 0;
  double last_packet = 0;  // seconds since the epoch; 0: none yet
  double last_result = 0;
};

}  // namespace vx
