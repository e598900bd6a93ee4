// The packet view built on the window thread from a chunk's bytes, and the pump's log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "intake/views.hpp"

namespace {

using vx::ojson;

// The record as the listener once filled it, its three views built from the bytes.
ojson with_views(const std::string& bytes) {
  return ojson{{"addr", "10.0.0.5:700"},
               {"time", "2026-01-01 08:00:00"},
               {"size", bytes.size()},
               {"protocol_guess", "HL7/MLLP"},
               {"control_text", vx::human_control_names(bytes)},
               {"clean_text", vx::clean_text_for_view(bytes)},
               {"hex", vx::hex_view(bytes)}};
}

ojson with_bytes(const std::string& bytes) {
  return ojson{{"addr", "10.0.0.5:700"},
               {"time", "2026-01-01 08:00:00"},
               {"size", bytes.size()},
               {"protocol_guess", "HL7/MLLP"},
               {"bytes", bytes}};
}

}  // namespace

TEST(PacketView, BytesShowAsTheViewsBuiltFromThem) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"an HL7 message in its frame", "\x0bMSH|^~\\&|HA|LAB1\rOBX|1|NM|WBC||7.5\r\x1c\r"},
      {"ASTM control bytes", std::string("\x05\x02" "1H|\\^&\r\x03" "4A\r\n\x04", 15)},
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
        EXPECT_EQ(vx::render_packet(with_bytes(c.bytes), control, hex),
                  vx::render_packet(with_views(c.bytes), control, hex))
            << c.what << " control=" << control << " hex=" << hex;
  const std::string full = vx::render_packet(with_bytes(std::string(65536, 'A')), true, true);
  EXPECT_NE(full.find("SIZE: 65536 bytes\n"), std::string::npos);
  EXPECT_NE(full.find(" ... <57536 bytes more>"), std::string::npos);
}

TEST(PacketView, LogEventsGiveTheirLinesUpToThePassLimit) {
  std::vector<std::string> lines;
  vx::collect_log_lines("one", lines);
  ojson list = ojson::array();
  for (int i = 0; i < 200; ++i) list.push_back("batched " + std::to_string(i));
  vx::collect_log_lines(list, lines);
  vx::collect_log_lines("after the limit", lines);
  ASSERT_EQ(lines.size(), vx::kUiPassLogLines);
  EXPECT_EQ(lines.front(), "one");
  EXPECT_EQ(lines[1], "batched 0");
  EXPECT_EQ(lines.back(), "batched 118");  // one line and 119 of the list: the rest is dropped

  // A payload that is no text shows as its JSON, inside a list too.
  lines.clear();
  vx::collect_log_lines(ojson{{"k", 1}}, lines);
  vx::collect_log_lines(ojson::array({"a", 2}), lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"k\":1}", "a", "2"}));
}
