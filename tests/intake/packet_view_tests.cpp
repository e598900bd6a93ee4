// The packet view built on the window thread from a chunk's bytes, and the pump's log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "intake/views.hpp"

namespace {

vx::PacketEvent packet_of(const std::string& bytes) {
  return vx::PacketEvent{"10.0.0.5:700", "2026-01-01 08:00:00", bytes.size(), "HL7/MLLP", bytes};
}

// The first n characters of a UTF-8 text.
std::string chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return s.substr(0, std::min(i, s.size()));
}

// The view laid out by hand: the head, then each section shown with the view of the bytes.
std::string laid_out(const std::string& bytes, bool control, bool hex) {
  std::string out = "TIME: 2026-01-01 08:00:00\nFROM: 10.0.0.5:700\nSIZE: " + std::to_string(bytes.size()) +
                    " bytes\nPROTOCOL: HL7/MLLP\n\n";
  if (control) out += "CONTROL/TEXT:\n" + chars(vx::human_control_names(bytes), vx::kPacketSectionChars) + "\n\n";
  out += "CLEAN TEXT:\n" + chars(vx::clean_text_for_view(bytes), vx::kPacketSectionChars) + "\n";
  if (hex) out += "\nHEX:\n" + chars(vx::hex_view(bytes), vx::kPacketSectionChars);
  return out;
}

}  // namespace

TEST(PacketView, BytesShowAsTheViewsBuiltFromThem) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"an HL7 message in its frame", "\x0bMSH|^~\\&|HA|LAB1\rOBX|1|NM|WBC||7.5\r\x1c\r"},
      {"ASTM control bytes", std::string("\x05\x02"
                                         "1H|\\^&\r\x03"
                                         "4A\r\n\x04",
                                         15)},
      {"a NUL and bytes that are not UTF-8", std::string("a\0b\xff\xfe\xd0", 6)},
      {"Cyrillic text", "PID|1||P7||Иванов^Ali\r"},
      {"nothing", ""},
      // Views cut at 8,000 bytes with the "bytes more" suffix, sections at 12,000 characters.
      {"a full receive", std::string(65536, 'A')},
      {"control names past a section", std::string(9000, '\x1c')},
  };
  for (const auto& c : cases)
    for (bool control : {true, false})
      for (bool hex : {true, false})
        EXPECT_EQ(vx::render_packet(packet_of(c.bytes), control, hex), laid_out(c.bytes, control, hex))
            << c.what << " control=" << control << " hex=" << hex;
  const std::string full = vx::render_packet(packet_of(std::string(65536, 'A')), true, true);
  EXPECT_NE(full.find("SIZE: 65536 bytes\n"), std::string::npos);
  EXPECT_NE(full.find(" ... <57536 bytes more>"), std::string::npos);
}

TEST(PacketView, LogEventsGiveTheirLinesUpToThePassLimit) {
  std::vector<std::string> lines;
  std::vector<std::string> one{"one"}, after{"after the limit"}, list;
  vx::collect_log_lines(one, lines);
  for (int i = 0; i < 200; ++i) list.push_back("batched " + std::to_string(i));
  vx::collect_log_lines(list, lines);
  vx::collect_log_lines(after, lines);
  ASSERT_EQ(lines.size(), vx::kUiPassLogLines);
  EXPECT_EQ(lines.front(), "one");
  EXPECT_EQ(lines[1], "batched 0");
  EXPECT_EQ(lines.back(), "batched 118");  // one line and 119 of the list: the rest is dropped
}
