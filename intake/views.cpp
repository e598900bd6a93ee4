#include "intake/views.hpp"

#include <algorithm>

#include "common/record_views.hpp"
#include "common/text.hpp"

namespace vx {

std::size_t LogView::line_count() const { return newlines_ + 1; }

void LogView::append(std::string_view text) {
  text_.append(text);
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
  return s.substr(0, std::min(i, s.size()));
}
}  // namespace

// Packet and result log texts read values by the strict JSON-form rule.
std::string render_packet(const ojson& p, bool show_control, bool show_hex) {
  const ConstRecordView packet(p);
  const ojson* bytes = nullptr;
  if (p.is_object()) {
    auto it = p.find("bytes");
    if (it != p.end() && it->is_string()) bytes = &*it;
  }
  // The views of the chunk itself when the record carries it.
  auto section = [&](const char* key, std::string (*view)(std::string_view, std::size_t)) {
    if (bytes) return first_chars(view(bytes->get_ref<const std::string&>(), kPacketViewBytes), kPacketSectionChars);
    return first_chars(packet.field(key).json_form_strict(), kPacketSectionChars);
  };
  std::vector<std::string> lines = {"TIME: " + packet.field("time").json_form_strict(),
                                    "FROM: " + packet.field("addr").json_form_strict(),
                                    "SIZE: " + packet.field("size").json_form_strict() + " bytes",
                                    "PROTOCOL: " + packet.field("protocol_guess").json_form_strict(), ""};
  if (show_control) {
    lines.push_back("CONTROL/TEXT:");
    lines.push_back(section("control_text", human_control_names));
    lines.push_back("");
  }
  lines.push_back("CLEAN TEXT:");
  lines.push_back(section("clean_text", clean_text_for_view));
  lines.push_back("");
  if (show_hex) {
    lines.push_back("HEX:");
    lines.push_back(section("hex", hex_view));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

void collect_log_lines(const ojson& payload, std::vector<std::string>& lines) {
  auto add = [&lines](const ojson& v) {
    if (lines.size() < kUiPassLogLines) lines.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  };
  if (!payload.is_array()) {
    add(payload);
    return;
  }
  for (const ojson& line : payload) add(line);
}

std::string result_log_line(const ojson& item) {
  std::string line;
  append_result_log_line(line, item);
  return line;
}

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
