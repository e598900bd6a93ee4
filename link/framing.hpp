#pragma once
// Turns one connection's byte stream into protocol events: ENQ, EOT, ASTM frames,
// MLLP and plain HL7 messages, and noise bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr char STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, LF = 0x0A, VT = 0x0B, CR = 0x0D,
                      NAK = 0x15, ETB = 0x17, FS = 0x1C;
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
  std::string payload;  // noise: the byte, or the bytes of a unit that gave way; HL7 kinds: the decoded text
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

  // A plain message ends at the next "MSH|". One at the head of the buffer that ends with a line
  // end may be whole, or its sender may still be writing the rest: it is held until the sender
  // has been quiet a while or the connection ends, and release_plain() then hands it over.
  bool plain_held() const { return plain_ready_; }
  void release_plain(std::vector<ParserEvent>& out);
  std::vector<ParserEvent> release_plain();

  // True while the buffer holds the start of a unit that is not whole yet (a held plain message
  // included). A sender that has gone quiet in the middle of one will not finish it:
  // drop_pending() then gives the bytes back as one noise event and the parser starts afresh.
  bool unit_pending() const { return buffered() > 0; }
  void drop_pending(std::vector<ParserEvent>& out);

  // True once the buffer passed kMaxBuffered without completing a unit.
  bool overflowed() const { return overflowed_; }
  std::size_t buffered() const { return buf_.size() - start_; }
  const std::string& protocol_mode() const { return mode_name_; }

  static std::string calc_astm_checksum(std::string_view body);

 private:
  // Where a search for one byte left off, in stream offsets: no such byte in [from, scanned),
  // or the first one at `at` (kNone when not yet seen).
  struct ByteSearch {
    std::uint64_t from = 0, scanned = 0, at = kNone;
  };
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  // Consumes whole units from the front of `v` (whose first byte sits at stream offset `base`);
  // returns how many bytes were consumed.
  std::size_t scan(std::string_view v, std::uint64_t base, std::vector<ParserEvent>& out);
  bool find_mllp_end(std::string_view v, std::size_t head, std::uint64_t base, std::size_t& fs, std::size_t& end);
  // The first byte at or after `from` that no frame text and no HL7 text holds (STX, VT, ENQ, EOT).
  std::size_t find_unit_start(std::string_view v, std::size_t from, std::uint64_t base);
  bool find_plain_end(std::string_view v, std::size_t head, std::uint64_t base, std::size_t& end);
  std::size_t find_byte(ByteSearch& s, char byte, std::string_view v, std::size_t from, std::uint64_t base);
  void give_up();

  std::string buf_;
  std::size_t start_ = 0;   // consumed prefix not yet erased
  std::uint64_t base_ = 0;  // stream offset of buf_[0]
  bool strict_;
  std::string mode_name_;
  int mode_;
  bool overflowed_ = false;

  // Progress on the unit waiting at the head, so a unit arriving in many chunks is searched once.
  std::uint64_t mllp_head_ = kNone, mllp_from_ = 0;
  std::uint64_t plain_head_ = kNone, plain_line_ = 0;
  bool plain_ready_ = false;  // the buffer from its head to its end is a held plain message
  ByteSearch etx_, etb_, stx_, vt_, enq_, eot_;
};

}  // namespace vx
