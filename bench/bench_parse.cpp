// Live path throughput on one core: stream framing plus HL7 result parsing of a realistic
// ORU^R01 (30 numeric OBX lines and one base64 histogram image), fed in 64 KiB chunks.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "link/config.hpp"
#include "link/framing.hpp"
#include "link/hl7.hpp"
#include "test_support.hpp"

namespace {

// The number goes into the control, patient and sample ids and into the image bytes. Values run
// from 3.0 upwards, and every fifth row from the first is flagged H, so 6 of the 30 are.
std::string oru_message(int n) {
  static const char* codes[] = {"WBC",   "LYM#", "MID#", "GRAN#",  "LYM%",   "MID%", "GRAN%", "RBC",  "HGB",  "HCT",
                                "MCV",   "MCH",  "MCHC", "RDW-CV", "RDW-SD", "PLT",  "MPV",   "PDW",  "PCT",  "P-LCR",
                                "P-LCC", "NEU#", "NEU%", "EOS#",   "EOS%",   "BAS#", "BAS%",  "MON#", "MON%", "NRBC#"};
  std::string id = std::to_string(n);
  std::string m = "MSH|^~\\&|BC-5000|Mindray|||20260101120000||ORU^R01|" + id + "|P|2.3.1||||||UNICODE\r";
  m += "PID|1||PAT" + id + "^^^^MR||Karimova^Dilnoza||19850412|F\r";
  m += "PV1|1|O|Hematology\r";
  m += "OBR|1||SMP" + id + "|00001^Automated Count^99MRC||20260101115500|20260101120000\r";
  for (int i = 0; i < 30; ++i) {
    m += "OBX|" + std::to_string(i + 1) + "|NM|" + std::to_string(6690 + i) + "-2^" + codes[i] + "^LN||" +
         std::to_string(3 + i % 7) + "." + std::to_string(i % 10) + "|10*9/L|3.50-9.50|" + (i % 5 ? "N" : "H") +
         "|||F\r";
  }
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Pads the image to 3072 bytes, which base64 turns into 4096 characters. The step of 37 is odd,
  // so the bytes pass through all 256 values before they repeat.
  for (int i = 0; png.size() < 3072; ++i) png.push_back(static_cast<char>((i * 37 + n) & 0xFF));
  m += "OBX|31|ED|15000^WBC Histogram. BMP^99MRC||^Image^PNG^Base64^" + base64_text(png) + "||||||F\r";
  return "\x0b" + m + "\x1c\r";
}

// The item count is the sum over all rounds, and the rate is in millions of stream bytes per
// second.
struct Figure {
  double mb_per_s;
  std::size_t items;
};

// The callback gets each framed payload, and only the size of what it returns is used. Time for
// framing and callback is measured together, so the callback decides which layers a figure covers.
template <typename ParseFn>
Figure run(const std::string& stream, int rounds, ParseFn parse) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t items = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    // A new parser for each round, so no unfinished message carries over into the next.
    vx::StreamProtocolParser parser;
    std::vector<vx::ParserEvent> events;
    for (std::size_t off = 0; off < stream.size(); off += kChunk) {
      // Emptied before each feed, so that no event is counted twice; the vector keeps its memory.
      events.clear();
      // Chunk edges fall anywhere in a message, so the parser has to join the pieces. substr
      // shortens the last chunk by itself.
      parser.feed(std::string_view(stream).substr(off, kChunk), events);
      for (const auto& ev : events)
        if (ev.kind == vx::ParserEvent::Kind::hl7_mllp_message) items += parse(ev.payload).size();
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {static_cast<double>(stream.size()) * rounds / secs / 1e6, items};
}

}  // namespace

int main() {
  // Filled with whole messages until it reaches 48 MiB (50331648 bytes), so the stream never ends
  // inside a frame.
  std::string stream;
  int messages = 0;
  while (stream.size() < (48u << 20)) stream += oru_message(messages++);
  std::printf("stream: %d ORU^R01 messages, %.1f MB, %.0f bytes each, fed in 64 KiB chunks\n", messages,
              stream.size() / 1e6, static_cast<double>(stream.size()) / messages);

  vx::AppConfig cfg;
  const vx::Hl7FieldMap map = vx::hl7_field_map(&cfg);
  // An empty path means no attachment folder; the figures marked "no save" pass it.
  const std::filesystem::path none;

  {
    // One 8 MiB MLLP message in 64-byte chunks: the buffer is searched once, not once per chunk.
    std::string big(8u << 20, 'x');
    // Puts 2048 lone 0x1c bytes into the body, each followed by an x. None of them ends the
    // message, so the search has to go past every one.
    for (std::size_t i = 100; i < big.size(); i += 4096) big[i] = '\x1c';
    const std::string data = "\x0b" + big + "\x1c\r";
    vx::StreamProtocolParser p;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t events = 0;
    for (std::size_t off = 0; off < data.size(); off += 64) events += p.feed(data.substr(off, 64)).size();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("8 MiB message in 64-byte chunks:                %8.3f s  (%zu message)\n", secs, events);
  }

  // Warm-up, then the figures.
  run(stream, 1, [&](const std::string& m) { return vx::parse_hl7_message(m, "10.0.0.9:4100", map, none); });

  // The callback returns an empty list, so only framing is timed and the item count is 0.
  Figure framing = run(stream, 3, [](const std::string&) { return std::vector<vx::ResultItem>{}; });
  std::printf("framing only:                                   %8.0f MB/s\n", framing.mb_per_s);

  // Passes the config, so the field map is worked out within each call; the next figure hands over
  // the finished map, and the difference is that cost.
  Figure with_cfg =
      run(stream, 3, [&](const std::string& m) { return vx::parse_hl7_message(m, "10.0.0.9:4100", &cfg, none); });
  std::printf("framing + parse (config each message, no save): %8.0f MB/s  (%zu items)\n", with_cfg.mb_per_s,
              with_cfg.items);

  Figure with_map =
      run(stream, 3, [&](const std::string& m) { return vx::parse_hl7_message(m, "10.0.0.9:4100", map, none); });
  std::printf("framing + parse (map built once, no save):      %8.0f MB/s\n", with_map.mb_per_s);

  // With a folder every histogram is decoded and written: this includes the file system.
  auto dir = std::filesystem::temp_directory_path() / ("vx_bench_parse_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A single round, since this one writes a file for each image.
  Figure saving =
      run(stream, 1, [&](const std::string& m) { return vx::parse_hl7_message(m, "10.0.0.9:4100", map, dir); });
  std::printf("framing + parse + attachment decode and save:   %8.0f MB/s  (files in %s)\n", saving.mb_per_s,
              dir.c_str());
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not spoil a
  // finished run.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
