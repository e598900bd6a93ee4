/*
 * Keeps a bounded log text and turns packets and results into readable text. Each insertion into
 * the log ends in append, which updates a running count of line breaks, cuts old lines off the
 * front and then raises the revision. The other functions keep nothing between calls and work only
 * on what they are given.
 */
#include "intake/views.hpp"

#include <algorithm>

#include "common/record_views.hpp"
#include "common/text.hpp"

namespace vx {

std::size_t LogView::line_count() const { return newlines_ + 1; }

void LogView::append(std::string_view text) {
  text_.append(text);
  // Only the new text is scanned. The count must stay equal to the line breaks in text_, because
  // line_count and trim rely on it.
  newlines_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  trim();
  ++revision_;
}

void LogView::insert_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::string block;
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size() + 1;
  block.reserve(n);
  for (const auto& l : lines) {
    block += l;
    block.push_back('\n');
  }
  append(block);
}

void LogView::trim() {
  // Line n is the last character's line; delete from the start up to the start of line
  // n - kLogViewLines, so the view keeps its last kLogViewLines complete lines.
  std::size_t n = line_count();
  if (n <= kLogViewLines + 1) return;
  // With 2,503 line breaks n is 2,504, so 3 lines go and 2,500 line breaks stay.
  std::size_t drop = n - kLogViewLines - 1;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < drop; ++i) {
    pos = text_.find('\n', pos);
    if (pos == std::string::npos) return;
    ++pos;
  }
  text_.erase(0, pos);
  newlines_ -= drop;
}

namespace {
std::string first_chars(const std::string& s, std::size_t n) {
  // Cut on a character boundary of the UTF-8 text.
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  // A character cut short at the end of the text can carry i past the size, hence the min.
  return s.substr(0, std::min(i, s.size()));
}
}  // namespace

std::string render_packet(const PacketEvent& p, bool show_control, bool show_hex) {
  // Two limits apply: the view gets the byte limit for its input, and its finished text is then
  // cut by characters.
  auto section = [&](std::string (*view)(std::string_view, std::size_t)) {
    return first_chars(view(p.bytes, kPacketViewBytes), kPacketSectionChars);
  };
  std::vector<std::string> lines = {"TIME: " + p.time, "FROM: " + p.addr, "SIZE: " + std::to_string(p.size) + " bytes",
                                    "PROTOCOL: " + p.protocol_guess, ""};
  if (show_control) {
    lines.push_back("CONTROL/TEXT:");
    lines.push_back(section(human_control_names));
    lines.push_back("");
  }
  lines.push_back("CLEAN TEXT:");
  lines.push_back(section(clean_text_for_view));
  lines.push_back("");
  if (show_hex) {
    lines.push_back("HEX:");
    lines.push_back(section(hex_view));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

// The limit counts what `lines` already holds, so it spans several calls. Once it is reached, the
// remaining lines stay in `from`, unmoved.
void collect_log_lines(std::vector<std::string>& from, std::vector<std::string>& lines) {
  for (std::string& line : from) {
    if (lines.size() >= kUiPassLogLines) return;
    lines.push_back(std::move(line));
  }
}

// The result log line reads values by the strict JSON-form rule.
std::string result_log_line(const ojson& item) {
  std::string line;
  append_result_log_line(line, item);
  return line;
}

// Appends without clearing `out`, so text already there is kept.
void append_result_log_line(std::string& out, const ojson& item) {
  const ConstRowView row(item);
  auto field = [&out](StoredValue v) { v.append_json_form_strict(out); };
  out += "Natija: ";
  field(row.field("protocol"));
  out += " | sample=";
  field(row.sample_id());
  out += " | patient=";
  field(row.patient_id());
  out += " | ";
  field(row.test_code());
  out += '=';
  field(row.value());
  out += ' ';
  field(row.unit());
}

}  // namespace vx
