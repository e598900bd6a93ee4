// The ASTM reader and the order message built for the analyzer. Records read in one piece give the
// items they give read one record at a time with the transmission's running values (senders may
// close every record in a frame of its own); every item quotes its R record. The order message
// passes our own framing as one good frame, and its records read back hold the cleaned values in
// their fields, in as many fields as an order of empty values has, so no value splits a field.
//
// Input: the record text; its first six pieces between NUL bytes are also the order's sample id,
// patient id, patient name, test code, birth date and gender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"
#include "common/text.hpp"
#include "fuzz/fuzz_util.hpp"
#include "link/astm.hpp"
#include "link/framing.hpp"
#include "link/orders.hpp"

namespace {

using vxfuzz::fail;

void check_results(std::string_view text) {
  const auto whole = vx::parse_astm_results(text, "10.0.0.9:4100", nullptr);
  std::vector<vx::ResultItem> pieces;
  vx::AstmRunningValues running;
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find_first_of("\r\n", b);
    e = e == std::string_view::npos ? text.size() : e + 1;
    for (auto& item : vx::parse_astm_results(text.substr(b, e - b), "10.0.0.9:4100", nullptr, &running))
      pieces.push_back(std::move(item));
    b = e;
  }
  if (whole != pieces) fail("%zu items read whole, %zu read a record at a time", whole.size(), pieces.size());
  for (const auto& item : whole) {
    if (item.protocol != "ASTM") fail("an ASTM item of protocol %s", item.protocol.c_str());
    if (item.raw_line.empty() || text.find(item.raw_line) == std::string_view::npos)
      fail("an item's line is not a record of the text");
  }
}

std::vector<std::string> order_records(const vx::ojson& item) {
  const std::string message = vx::build_astm_order_message(item);
  vx::StreamProtocolParser parser(true, "ASTM");
  std::vector<vx::ParserEvent> events;
  parser.feed("\x05" + message + "\x04", events);
  if (events.size() != 3 || events[1].kind != vx::ParserEvent::Kind::astm_frame || !events[1].frame.ok ||
      !events[1].frame.checksum_ok)
    fail("the order message is not one good frame to our own framing");
  return vx::parse_astm_records(events[1].frame.text);
}

std::vector<std::string> fields(const std::string& record) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (;;) {
    std::size_t e = record.find('|', b);
    out.push_back(record.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) return out;
    b = e + 1;
  }
}

void check_order(std::string_view text) {
  static const char* const keys[] = {"sample_id", "patient_id", "patient_name", "test_code", "birth_date", "gender"};
  vx::ojson item = vx::ojson::object();
  std::size_t b = 0;
  for (const char* key : keys) {
    if (b > text.size()) break;
    std::size_t e = text.find('\0', b);
    if (e == std::string_view::npos) e = text.size();
    // Stored orders are JSON, so their texts are valid UTF-8.
    std::string value(text.substr(b, std::min<std::size_t>(e - b, 40)));
    if (!vx::is_valid_utf8(value)) std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    item[key] = std::move(value);
    b = e + 1;
  }
  static const std::vector<std::string> empty = order_records(vx::ojson::object());
  const std::vector<std::string> records = order_records(item);
  if (records.size() != empty.size()) fail("an order of %zu records, %zu expected", records.size(), empty.size());
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i][0] != empty[i][0] || fields(records[i]).size() != fields(empty[i]).size())
      fail("order record %zu has %zu fields, %zu expected", i, fields(records[i]).size(), fields(empty[i]).size());
  const std::string sample = vx::clean_astm(item["sample_id"].get<std::string>());
  if (fields(records[2])[2] != sample)
    fail("the order's O record holds \"%s\", not the cleaned sample id \"%s\"", fields(records[2])[2].c_str(),
         sample.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  vxfuzz::stop_the_clock();
  const std::string_view text = vxfuzz::text_of(bytes, size);
  check_results(text);
  check_order(text);
  return 0;
}
