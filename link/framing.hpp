#pragma once
// Turns one connection's byte stream into protocol events: ENQ, EOT, ASTM frames,
// MLLP and plain HL7 messages, and noise bytes.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, LF = 0x0A, VT = 0x0B,
                      CR = 0x0D, NAK = 0x15, ETB = 0x17, FS = 0x1C;
inline constexpr std::string_view MLLP_END{"\x1c\r", 2};

struct AstmFrame {
  bool ok = false;
  bool checksum_ok = false;
  std::string frame_no;
  std::string text;
  std::string terminator;  // "ETX" or "ETB"
  std::string received_checksum;
  std::string calculated_checksum;
  std::string reason;
  std::string raw;
};

struct ParserEvent {
  enum class Kind { enq, eot, noise, hl7_mllp_message, hl7_plain_message, astm_frame };
  Kind kind;
  std::string payload;  // noise: the byte; HL7 kinds: the decoded message text
  AstmFrame frame;      // astm_frame only
  static const char* kind_name(Kind k);
};

class StreamProtocolParser {
 public:
  // Past this many buffered bytes waiting for the end of one unit the connection is given up.
  static constexpr std::size_t kMaxBuffered = 64u * 1024u * 1024u;

  explicit StreamProtocolParser(bool strict_astm_checksum = false, std::string_view protocol_mode = "AUTO");

  // Appends data and returns the events of every whole unit now in the buffer, in stream order.
  std::vector<ParserEvent> feed(std::string_view data);
  // Same, appending to `out` (lets the caller reuse one vector per connection).
  void feed(std::string_view data, std::vector<ParserEvent>& out);

  // True once the buffer passed kMaxBuffered without completing a unit.
  bool overflowed() const { return overflowed_; }
  std::size_t buffered() const { return buf_.size() - start_; }
  const std::string& protocol_mode() const { return mode_name_; }

  static std::string calc_astm_checksum(std::string_view body);

 private:
  std::string buf_;
  std::size_t start_ = 0;  // consumed prefix not yet erased
  bool strict_;
  std::string mode_name_;
  int mode_;
  bool overflowed_ = false;
};

}  // namespace vx
