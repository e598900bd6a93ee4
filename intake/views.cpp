#include "intake/views.hpp"

#include <algorithm>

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
std::string field_text(const ojson& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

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

std::string render_packet(const ojson& p, bool show_control, bool show_hex) {
  std::vector<std::string> lines = {"TIME: " + field_text(p, "time"), "FROM: " + field_text(p, "addr"),
                                    "SIZE: " + field_text(p, "size") + " bytes",
                                    "PROTOCOL: " + field_text(p, "protocol_guess"), ""};
  if (show_control) {
    lines.push_back("CONTROL/TEXT:");
    lines.push_back(first_chars(field_text(p, "control_text"), kPacketSectionChars));
    lines.push_back("");
  }
  lines.push_back("CLEAN TEXT:");
  lines.push_back(first_chars(field_text(p, "clean_text"), kPacketSectionChars));
  lines.push_back("");
  if (show_hex) {
    lines.push_back("HEX:");
    lines.push_back(first_chars(field_text(p, "hex"), kPacketSectionChars));
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

std::string result_log_line(const ojson& item) {
  std::string line;
  append_result_log_line(line, item);
  return line;
}

void append_result_log_line(std::string& out, const ojson& item) {
  auto field = [&](std::string_view key) {
    if (!item.is_object()) return;
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return;
    if (it->is_string()) out += it->get_ref<const std::string&>();
    else out += it->dump();
  };
  out += "Natija: ";
  field(std::string_view("protocol"));
  out += " | sample=";
  field(std::string_view("sample_id"));
  out += " | patient=";
  field(std::string_view("patient_id"));
  out += " | ";
  field(std::string_view("test_code"));
  out += '=';
  field(std::string_view("value"));
  out += ' ';
  field(std::string_view("unit"));
}

}  // namespace vx
