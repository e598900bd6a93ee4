#pragma once
// Helpers for the protocol reader tests: an event summary and frame builders.
#include <string>
#include <vector>

#include "common/text.hpp"
#include "link/framing.hpp"

namespace vxtest {

// One line per event; control bytes shown by name so failures read well.
inline std::string describe(const vx::ParserEvent& ev) {
  using K = vx::ParserEvent::Kind;
  std::string s = vx::ParserEvent::kind_name(ev.kind);
  switch (ev.kind) {
    case K::enq:
    case K::eot: break;
    case K::noise:
    case K::hl7_mllp_message:
    case K::hl7_plain_message: s += ":" + vx::human_control_names(ev.payload); break;
    case K::astm_frame: {
      const auto& f = ev.frame;
      s += ":" + f.frame_no + "|" + vx::human_control_names(f.text) + "|" + f.terminator + "|" + f.received_checksum +
           "/" + f.calculated_checksum + (f.checksum_ok ? "|cs" : "|bad") + (f.ok ? "|ok" : "|refused") + "|" +
           vx::human_control_names(f.raw);
      break;
    }
  }
  return s;
}

inline std::vector<std::string> describe_all(const std::vector<vx::ParserEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs) out.push_back(describe(e));
  return out;
}

// STX, frame number, text, terminator, checksum, CR LF.
inline std::string astm_frame(char frame_no, const std::string& text, char terminator = vx::ETX,
                              const std::string& checksum = "") {
  std::string body(1, frame_no);
  body += text;
  body.push_back(terminator);
  std::string cs = checksum.empty() ? vx::StreamProtocolParser::calc_astm_checksum(body) : checksum;
  return std::string(1, vx::STX) + body + cs + "\r\n";
}

inline std::string mllp(const std::string& msg) { return "\x0b" + msg + "\x1c\r"; }

}  // namespace vxtest
