#pragma once
// The hidden log and packet views the pump writes, and the link activity record.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

inline constexpr std::size_t kUiPassEvents = 350;
// A pass stops taking events once it holds this many results: a chunk's results come as one event.
inline constexpr std::size_t kUiPassResults = 4000;
inline constexpr std::size_t kUiPassLogLines = 120;
inline constexpr std::size_t kLogViewLines = 2500;
inline constexpr std::size_t kPacketSectionChars = 12000;
inline constexpr std::size_t kPacketViewBytes = 8000;  // each view of a chunk covers its first bytes

// A text view holding at most its last kLogViewLines lines; counted like a text widget, where a
// text ending in a line break has one more, empty, line.
class LogView {
 public:
  void append(std::string_view text);  // inserts text as it is, then trims
  void add_line(std::string_view line) { append(std::string(line) + "\n"); }
  void insert_lines(const std::vector<std::string>& lines);  // one insertion, final line break
  const std::string& text() const { return text_; }
  std::size_t line_count() const;  // lines as a text widget counts them
  // Bumped on every change, so a window redraws only when something changed.
  std::size_t revision() const { return revision_; }

 private:
  void trim();
  std::string text_;
  std::size_t newlines_ = 0;
  std::size_t revision_ = 0;
};

// The packet view's text for one packet: the control names, clean text and hex of its bytes are
// built here, only for the sections shown.
std::string render_packet(const PacketEvent& packet, bool show_control, bool show_hex);

// Moves a log event's lines to a pump pass's lines while it holds fewer than kUiPassLogLines.
void collect_log_lines(std::vector<std::string>& from, std::vector<std::string>& lines);

// "Natija: {protocol} | sample={sample_id} | patient={patient_id} | {test_code}={value} {unit}"
std::string result_log_line(const ojson& item);
void append_result_log_line(std::string& out, const ojson& item);

}  // namespace vx
