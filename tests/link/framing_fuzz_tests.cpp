// The same byte stream fed in many random splits must give exactly the events of one feed.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/framing.hpp"
#include "link/stream_test_util.hpp"

using vx::StreamProtocolParser;
using vxtest::astm_frame;
using vxtest::describe_all;
using vxtest::mllp;

namespace {

std::string random_text(std::mt19937& rng, std::size_t max_len) {
  static const std::string alphabet = "ABCXYZ0123456789|^&.~ \xD0\x90";
  std::uniform_int_distribution<std::size_t> len(0, max_len);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s;
  for (std::size_t n = len(rng); n > 0; --n) s.push_back(alphabet[pick(rng)]);
  return s;
}

// Units whose outcome never depends on where a chunk ends, followed by a tail of plain
// messages (a plain message only ends at the next "MSH|" or at the end of the stream, so it can
// only be followed by another plain message).
std::string random_stream(std::mt19937& rng) {
  std::string s;
  std::uniform_int_distribution<int> kind(0, 12);
  std::uniform_int_distribution<int> count(5, 60);
  for (int n = count(rng); n > 0; --n) {
    switch (kind(rng)) {
      case 0: s += "\x05"; break;
      case 1: s += "\x04"; break;
      case 2: s += astm_frame(static_cast<char>('0' + rng() % 8), "R|1|^^^WBC|" + random_text(rng, 40) + "\r"); break;
      case 3: s += astm_frame('1', random_text(rng, 30), vx::ETB); break;
      case 4: s += astm_frame('2', "O|1|S" + random_text(rng, 8) + "\r", vx::ETX, "00"); break;
      case 5: s += mllp("MSH|^~\\&|X\rOBX|1|NM|WBC||" + random_text(rng, 300) + "\r"); break;
      case 6: s += mllp(random_text(rng, 3000)); break;
      case 7: {
        static const char noise[] = {'\r', '\n', '\0', 'x', 'M', 'S', '\x06', '\x15', '\x1c', '\x03', '\x17'};
        s.push_back(noise[rng() % sizeof noise]);
        break;
      }
      case 8: s += "\x02"; break;  // a stray frame start gives way to the next unit
      case 9: s += "\x0b"; break;  // so does a stray block start
      case 10:
        s += "\x0bMSH|^~\\&|X\rPID|1\x1c" + std::string(rng() % 2 ? "\n" : "");
        break;  // FS LF, FS then the next
      case 11: s += mllp("\xEF\xBB\xBFMSH|^~\\&|X\r" + random_text(rng, 20)); break;
      default: s += "MS"; break;  // a broken "MSH|" start
    }
  }
  s += "\r\n";
  for (int n = static_cast<int>(rng() % 4); n > 0; --n) {
    if (rng() % 3 == 0) s += "\xEF\xBB\xBF";
    s += "MSH|^~\\&|BC||||20260101||ORU^R01|" + std::to_string(rng() % 1000) + "|P|2.3.1\r";
    if (rng() % 2) s += "PID|1||P" + random_text(rng, 6) + "\n";
    s += "OBR|1||S1\rOBX|1|NM|HGB||" + random_text(rng, 10) + "\rOBX|2|NM|PLT||" + random_text(rng, 10) + "\r";
  }
  return s;
}

std::vector<std::string> events_in_chunks(const std::string& data, std::mt19937& rng, const std::string& mode,
                                          std::size_t max_chunk) {
  StreamProtocolParser p(false, mode);
  std::vector<vx::ParserEvent> all;
  std::uniform_int_distribution<std::size_t> size(1, max_chunk);
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min(size(rng), data.size() - off);
    p.feed(std::string_view(data).substr(off, n), all);
    off += n;
  }
  p.release_plain(all);  // the end of the stream
  p.drop_pending(all);
  return describe_all(all);
}

}  // namespace

TEST(FramingFuzz, RandomSplitsGiveTheSameEventsAsOneFeed) {
  std::mt19937 rng(20260101);
  std::size_t total = 0;
  for (const char* mode : {"AUTO", "ASTM", "HL7_MLLP", "HL7_PLAIN"}) {
    for (int round = 0; round < 40; ++round) {
      const std::string data = random_stream(rng);
      StreamProtocolParser once(false, mode);
      auto whole = once.feed(data);
      once.release_plain(whole);
      once.drop_pending(whole);
      const auto expected = describe_all(whole);
      total += expected.size();
      for (std::size_t max_chunk : {1, 3, 17, 256, 5000}) {
        auto got = events_in_chunks(data, rng, mode, max_chunk);
        ASSERT_EQ(got, expected) << "mode " << mode << " round " << round << " chunks up to " << max_chunk;
      }
    }
  }
  EXPECT_GT(total, 4000u);
}
