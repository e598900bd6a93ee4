#pragma once
// Messages an analyzer sends again. An analyzer that misses an acknowledgement sends the same
// message again under the same control id; the listener answers and stores it like any other,
// but its results must not join the session a second time. The history replay goes through the
// same check, so a message stored twice shows once after a restart as well.
#include <cstdint>
#include <utility>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/records.hpp"

namespace vx {

class MessageRepeats {
 public:
  // True when the item belongs to a message taken before from the same peer address (the port
  // left out: a resend often comes over a new connection) under the same control id for the same
  // sample, within kRepeatSeconds by the items' receipt times. A resend after a lost ACK comes
  // within seconds or minutes; an analyzer whose control ids and sample ids both start again
  // (every day, say) sends new results under an old pair, and those must show. Items without a
  // control id are never repeats. Cost per item: a few hashes of its short fields, no look
  // through earlier messages; at most kTakenMessages messages are remembered.
  bool repeated(const ojson& item);
  static constexpr std::int64_t kRepeatSeconds = 3600;
  static constexpr std::size_t kTakenMessages = 100000;
  // True once per repeated message: at its first item (for one log line per resend).
  bool repeat_began() const { return repeat_began_; }
  std::size_t taken_messages() const { return taken_.size(); }

 private:
  // A message a connection is sending, by connection and control id: the lines it brought and the
  // samples it began. A line it brought already begins the next sending.
  struct Open {
    std::unordered_set<std::uint64_t> lines;
    std::unordered_set<std::uint64_t> samples;
    bool repeat = false;
  };
  Open& open_for(const std::string& key, bool& fresh);

  // Taken messages as one hash of (address, control id, sample) with the receipt time (seconds,
  // kNoTime when the item has none), and in the order taken, for letting the old ones go.
  static constexpr std::int64_t kNoTime = INT64_MIN;
  std::unordered_map<std::uint64_t, std::int64_t> taken_;
  std::deque<std::pair<std::uint64_t, std::int64_t>> taken_order_;
  void forget_old(std::int64_t now);
  // The latest messages being sent, oldest first in `open_order_`: far more than the connections
  // that can send at once, so a message is never forgotten while its lines still come.
  std::unordered_map<std::string, Open> open_;
  std::deque<std::string> open_order_;
  bool repeat_began_ = false;
  std::string scratch_, source_, control_, key_, open_key_;
};

}  // namespace vx
