// The history-line reader against nlohmann's parser. A line as the replay hands it over (invalid
// UTF-8 dropped first) that nlohmann reads as an object is read by parse_history_line as the same
// object, members in the same order; a line it refuses, or reads as anything but an object, the
// reader refuses too. The session key of such a line is the key of nlohmann's object written out
// again, whichever way the key reader takes through either text.
//
// Input: one line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_util.hpp"
#include "link/history_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using vxfuzz::fail;
  std::string scratch;
  const std::string_view line = vx::drop_invalid_utf8(vxfuzz::text_of(bytes, size), scratch);
  if (!vx::is_valid_utf8(line)) fail("invalid UTF-8 is left in the line");

  vx::ojson read;
  const bool taken = vx::parse_history_line(line, read);
  const vx::ojson parsed = vx::ojson::parse(line, nullptr, false);
  const bool object = !parsed.is_discarded() && parsed.is_object();
  if (taken != object) fail(object ? "an object nlohmann reads is refused" : "a line nlohmann refuses is taken");
  const std::optional<std::string> key = vx::history_line_key(line);
  if (!object) {
    if (key) fail("a line that is no object has a session key");
    return 0;
  }
  if (read != parsed) fail("the line is read as another object than nlohmann's");
  if (key != vx::history_line_key(parsed.dump())) fail("the line's session key is not its object's");
  return 0;
}
