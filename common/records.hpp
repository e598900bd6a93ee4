#pragma once
// Records shared across the layers: ResultItem and UiEvent with its queue.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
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

// The events on the application's UI queue, one type each, handed from the listener's threads to
// the window thread.
// Lines for the log view, in their order.
struct LogEvent {
  std::vector<std::string> lines;
  static LogEvent of(std::string line) {
    LogEvent ev;
    ev.lines.push_back(std::move(line));
    return ev;
  }
  bool operator==(const LogEvent&) const = default;
};
// The listener started or stopped: the text the link status shows.
struct StatusEvent {
  std::string text;
  bool operator==(const StatusEvent&) const = default;
};
// Whether results are held back because they cannot be stored.
struct StorageEvent {
  bool held = false;
  bool operator==(const StorageEvent&) const = default;
};
// A peer connected: its "ip:port".
struct ClientEvent {
  std::string addr;
  bool operator==(const ClientEvent&) const = default;
};
// One received chunk: its peer, when it came, its size, the protocol guessed before it, its bytes.
struct PacketEvent {
  std::string addr;
  std::string time;
  std::size_t size = 0;
  std::string protocol_guess;
  std::string bytes;
  bool operator==(const PacketEvent&) const = default;
};
// Received results in their order, each as the row the intake takes (a ResultItem's JSON, built
// off the window thread).
struct ResultsEvent {
  std::vector<ojson> items;
  bool operator==(const ResultsEvent&) const = default;
};
using UiEvent = std::variant<LogEvent, StatusEvent, StorageEvent, ClientEvent, PacketEvent, ResultsEvent>;

// One lambda per event type for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Thread-safe FIFO: producers on any thread, one consumer on the window thread. It counts the
// results it holds, so a producer can wait for the window to catch up instead of letting the queue
// grow without bound.
class UiQueue {
 public:
  void put(UiEvent ev);
  // Appends all of evs, in order, under one lock, and empties evs.
  void put_all(std::vector<UiEvent>& evs);
  // Takes at most max events, oldest first.
  std::vector<UiEvent> take(std::size_t max);
  // As take(max), and stops before the next event once the events taken hold max_results results
  // (a ResultsEvent holds its items); the first event is always taken.
  std::vector<UiEvent> take(std::size_t max, std::size_t max_results);
  // Puts events back at the head, in their order (a pass that stopped early).
  void put_front(std::vector<UiEvent> events);
  bool empty() const;
  std::size_t size() const;
  // The results the queued events hold.
  std::size_t results() const;
  // Waits at most `timeout` until the queue holds at most `limit` results; whether it does.
  bool wait_for_room(std::size_t limit, std::chrono::milliseconds timeout);

 private:
  static std::size_t results_of(const UiEvent& ev);
  void taken_locked(std::size_t n);

  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<UiEvent> q_;
  std::atomic<std::size_t> results_{0};  // changed under the lock, read without it
  std::size_t waiting_ = 0;              // producers in wait_for_room
  std::size_t wait_limit_ = 0;           // the lowest limit a waiter waits for
};

// The link status the window shows: packets seen and the times of the last packet and result.
struct LinkActivity {
  long long packets = 0;
  double last_packet = 0;  // seconds since the epoch; 0: none yet
  double last_result = 0;
};

}  // namespace vx
