// The HL7 reader and the replies built from what it read. Any text, as the framing hands over a
// message, is read without a crash; every item quotes its OBX from the message; and the
// acknowledgement and the query answer are whole replies: one MLLP block of the segments they are
// made of, whose MSH read back names the analyzer and the LIS the other way round and keeps the
// message's control id, processing id and version.
//
// Input: the message text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.hpp"
#include "link/hl7.hpp"

namespace {

using vxfuzz::fail;

bool has_byte(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

// The reply's segments without the block bytes; fails when the block is not one whole block.
std::vector<std::string_view> reply_segments(std::string_view reply, std::string_view incoming) {
  if (reply.size() < 3 || reply.front() != '\x0b' || reply.substr(reply.size() - 2) != "\x1c\r")
    fail("the reply is not one MLLP block");
  std::string_view body = reply.substr(1, reply.size() - 3);
  // A byte that ends a block inside the reply can only have come from the message itself.
  if ((has_byte(body, '\x0b') || has_byte(body, '\x1c')) && !has_byte(incoming, '\x0b') && !has_byte(incoming, '\x1c'))
    fail("the reply holds a block byte the message did not");
  std::vector<std::string_view> segs;
  std::size_t b = 0;
  while (b < body.size()) {
    std::size_t e = body.find('\r', b);
    if (e == std::string_view::npos) fail("the reply's last segment has no CR");
    segs.push_back(body.substr(b, e - b));
    b = e + 1;
  }
  return segs;
}

void check_reply(std::string_view reply, std::string_view incoming, const vx::Hl7ReplyHeader& h,
                 const std::vector<std::string_view>& names, std::string_view type) {
  const auto segs = reply_segments(reply, incoming);
  if (segs.size() != names.size())
    fail("a %.*s reply of %zu segments, %zu expected", int(type.size()), type.data(), segs.size(), names.size());
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (segs[i].substr(0, 4) != std::string(names[i]) + "|")
      fail("segment %zu of the %.*s reply is no %.*s", i, int(type.size()), type.data(), int(names[i].size()),
           names[i].data());
  const std::string body(reply.substr(1, reply.size() - 3));
  if (vx::hl7_message_type(body) != type) fail("the reply's type is not %.*s", int(type.size()), type.data());
  const vx::Hl7ReplyHeader back = vx::hl7_reply_header(body);
  if (back.analyzer_app != h.lis_app || back.analyzer_fac != h.lis_fac || back.lis_app != h.analyzer_app ||
      back.lis_fac != h.analyzer_fac)
    fail("the reply does not name the LIS as sender and the analyzer as receiver");
  if (back.control_id != h.control_id || back.processing_id != h.processing_id || back.version != h.version)
    fail("the reply's MSH does not keep the message's control id, processing id and version");
  if (segs[1] != "MSA|AA|" + h.control_id) fail("the reply's MSA does not answer the message's control id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  vxfuzz::stop_the_clock();
  static const vx::Hl7FieldMap map;
  const std::string_view text = vxfuzz::text_of(bytes, size);
  for (std::string_view one : vx::split_hl7_batch(text)) {
    std::string message(one);
    vx::decode_hl7_charset(message);
    // The reader drops stray control bytes before it reads: the lines are quoted from the rest.
    const bool clean = std::none_of(message.begin(), message.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 && c != '\r' && c != '\n';
    });
    for (const auto& item : vx::parse_hl7_message(message, "10.0.0.9:4100", map, {})) {
      if (item.protocol != "HL7") fail("an HL7 item of protocol %s", item.protocol.c_str());
      if (item.raw_line.empty() || (clean && message.find(item.raw_line) == std::string::npos))
        fail("an item's line is not a line of the message");
    }
    (void)vx::is_hl7_acknowledgement(message);
    const bool query = vx::is_hl7_lis_query(message);
    (void)vx::extract_hl7_query_sample_id(message);

    const vx::Hl7ReplyHeader h = vx::hl7_reply_header(message);
    check_reply(vx::build_hl7_ack(message, "AA", nullptr, true), message, h, {"MSH", "MSA"}, "ACK");
    if (query) {
      if (vx::hl7_message_type(message).starts_with("QBP"))
        check_reply(vx::build_hl7_query_response(message, nullptr, true), message, h, {"MSH", "MSA", "QAK", "QPD"},
                    "RSP^K11");
      else
        check_reply(vx::build_hl7_query_response(message, nullptr, true), message, h,
                    {"MSH", "MSA", "QRD", "QRF", "DSC"}, "DSR^Q03");
    }
    // Unframed, the same text without the block bytes.
    const std::string plain = vx::build_hl7_ack(message, "AA", nullptr, false);
    const std::string framed = vx::build_hl7_ack(message, "AA", nullptr, true);
    if (framed.compare(1, framed.size() - 3, plain) != 0) fail("the plain reply is not the framed one's text");
  }
  return 0;
}
