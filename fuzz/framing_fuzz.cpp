// The framing's events must not depend on how the bytes reach it: the stream fed whole and the
// same stream fed in pieces (cut where the input says) give the same events, once the end of the
// stream has released a held plain message and dropped an unfinished unit (both happen earlier
// on a live connection only when the sender goes quiet, which depends on timing, not on bytes).
//
// Input: byte 0 picks the mode, byte 1 seeds the cuts, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "link/framing.hpp"
#include "link/stream_test_util.hpp"

namespace {

std::vector<std::string> run(std::string_view data, const char* mode, std::uint32_t seed, bool whole) {
  vx::StreamProtocolParser p(false, mode);
  std::vector<vx::ParserEvent> events;
  std::size_t off = 0;
  std::uint32_t x = seed * 2654435761u + 1;
  while (off < data.size()) {
    std::size_t n = data.size() - off;
    if (!whole) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      // Mostly short pieces, sometimes a long one.
      n = std::min<std::size_t>(n, (x & 7) == 0 ? 1 + x % 512 : 1 + x % 5);
    }
    p.feed(data.substr(off, n), events);
    off += n;
  }
  p.release_plain(events);
  p.drop_pending(events);
  if (p.buffered() != 0 || p.unit_pending()) {
    std::fprintf(stderr, "bytes left after the end of the stream\n");
    std::abort();
  }
  return vxtest::describe_all(events);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  static const char* const modes[] = {"AUTO", "ASTM", "HL7_MLLP", "HL7_PLAIN"};
  const char* mode = modes[bytes[0] & 3];
  std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);
  const auto whole = run(data, mode, 0, true);
  const auto cut = run(data, mode, bytes[1], false);
  if (whole != cut) {
    std::fprintf(stderr, "mode %s: %zu events fed whole, %zu fed in pieces\n", mode, whole.size(), cut.size());
    for (std::size_t i = 0; i < whole.size() || i < cut.size(); ++i) {
      const char* a = i < whole.size() ? whole[i].c_str() : "-";
      const char* b = i < cut.size() ? cut[i].c_str() : "-";
      if (whole.size() <= i || cut.size() <= i || whole[i] != cut[i])
        std::fprintf(stderr, "  #%zu\n    %s\n    %s\n", i, a, b);
    }
    std::abort();
  }
  return 0;
}
