#pragma once
// Orders for the analyzer: the HL7 OML^O21 and ASTM order messages, their push over a connection of
// our own, and the answer to the analyzer's worklist query from the stored order.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/records.hpp"
#include "link/config.hpp"
#include "link/push_timeouts.hpp"
#include "link/worklist_store.hpp"

namespace vx {

inline constexpr std::size_t kHl7ReplyBytes = 4096;
inline constexpr std::size_t kPushReplyChars = 300;
inline constexpr std::string_view kAstmEnqNotAcked = "ASTM ENQ uchun ACK olinmadi";
inline constexpr std::string_view kAstmFrameNotAcked = "ASTM frame uchun ACK olinmadi";
inline constexpr std::string_view kAstmAckReply = "ASTM ACK";
inline constexpr std::string_view kHl7SentReply = "HL7 yuborildi";

// Values put into an HL7 field: CR, LF, "|", "^", "~", "\", "&" and every other control byte (VT
// and FS would end the MLLP block) become a space; trimmed.
std::string clean_hl7(std::string_view value);
// The same for an ASTM field: "|", "^", "\", "&" and every control byte (CR, LF, STX, ETX, ...)
// become a space, so no value can split a field, a record or a frame; trimmed.
std::string clean_astm(std::string_view value);
// A birth date as YYYYMMDD from the digits of the text: the first eight when the text starts with
// four digits (2026-06-05, 19900605103000), else read day first (05.06.2026, "DOB 05.06.1990");
// digits after the date are ignored; "" with fewer than eight digits or when they name no date.
std::string hl7_date(std::string_view value);
struct NameParts {
  std::string family, given;  // the last word; the words before it
};
// Split at white space; with `clean`, each word is cleaned first and a word left empty is dropped,
// so bytes that are no text never take the family name's place.
NameParts name_parts(std::string_view full_name, std::string (*clean)(std::string_view) = nullptr);

// "LIS" and the epoch milliseconds modulo 100,000,000.
std::string hl7_order_control_id(const Clock& clock);
// The orders are stored objects (the WorklistItem fields and maybe bookkeeping). `clock`: nullptr
// is the global clock.
std::string build_hl7_order_message(const ojson& item, bool wrap_mllp = true, const Clock* clock = nullptr);
// STX, the frame number, the text, ETX, the two checksum digits, CR LF.
std::string astm_frame(std::string_view text, int frame_no = 1);
std::string build_astm_order_message(const ojson& item);

class PushError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Pushes one order over a new connection; the reply text (an MLLP-framed reply without its block
// bytes, "HL7 yuborildi" when nothing came). Throws PushError with the reason: the
// connection's own error, a time-out, an ASTM answer other than ACK, or an HL7 reply whose MSA-1
// is AE, AR, CE or CR (with the reply as its text). `timeout_s` bounds the connection attempt and
// each receive.
std::string send_payload(const std::string& ip, long long port, std::string_view mode, const ojson& item,
                         double timeout_s = kOlderPushTimeoutSeconds);

// Opens a TCP connection to the analyzer and closes it at once: empty text when it opened, else
// why not (the connection's own error, or "timed out" after `timeout_s`).
std::string probe_connection(const std::string& ip, long long port, double timeout_s = kConnectionTestSeconds);

// The analyzer's push port as typed: a whole number from 1 to 65535, else 0 (not set), so a port
// that would wrap is never dialled.
long long push_port(std::string_view text);

// What the window thread reads before a push starts.
struct PushTarget {
  std::string ip;
  long long port = 0;
  std::string protocol;
};
struct PushOutcome {
  bool delivered = false;
  std::string detail;  // the reply, or why it failed
};
// The push step: an empty address or a port outside 1..65535 fails at once with `invalid_port_text`; a
// delivered push marks the order sent in `store` (a write error goes on to the caller).
PushOutcome push_item(const PushTarget& target, const ojson& item, WorklistStore& store,
                      std::string_view invalid_port_text, double timeout_s = kFinalPushTimeoutSeconds);

// The answer to one HL7 query: RSP^K11 from the stored order of the queried sample, else the
// no-data answer. The store is only read.
std::string build_worklist_query_response(std::string_view incoming, const AppConfig& cfg, bool wrap_mllp,
                                          const WorklistStore& store);

}  // namespace vx
