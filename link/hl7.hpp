#pragma once
// HL7 v2 result parsing, acknowledgements, query recognition and no-data answers.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.hpp"
#include "link/config.hpp"

namespace vx {

// The separators a message declares in its first MSH: MSH-1 and the first character of MSH-2.
struct Hl7Delims {
  char field = '|';
  char comp = '^';
};
Hl7Delims hl7_delimiters(std::string_view message);

// The messages of an FHS/BHS batch, each from its MSH up to the next MSH or batch segment, so each
// is read and answered on its own; any other text is one message.
std::vector<std::string_view> split_hl7_batch(std::string_view text);

// The converter name of an MSH-18 character set ("8859/5" -> "ISO-8859-5", "CP1251"); "" for
// UTF-8, ASCII and names not known here.
std::string hl7_charset_name(std::string_view msh18);
// Re-reads text the framing decoded (UTF-8, else Latin-1) in the character set its MSH-18 names.
// True when the text was converted.
bool decode_hl7_charset(std::string& message);

// An acknowledgement from the peer (MSH-9 ACK, or an MSA without results or query): never answered.
bool is_hl7_acknowledgement(std::string_view message);

// The effective HL7 field map as positions. Throws std::invalid_argument when a position is
// not a whole number. Keys missing from the map keep the parser defaults below.
struct Hl7FieldMap {
  std::vector<long long> patient_id_fields{3, 2, 4};
  std::vector<long long> patient_name_fields{5};
  std::vector<long long> sample_id_fields{3, 2, 4};
  std::vector<long long> orc_sample_id_fields{2, 3, 4};
  std::vector<long long> spm_sample_id_fields{2, 3};
  std::vector<long long> sac_sample_id_fields{3, 10, 2};
  long long obx_test_field = 3, obx_value_field = 5, obx_unit_field = 6, obx_reference_field = 7, obx_flag_field = 8,
            obx_status_field = 11, test_code_component = 0, test_name_component = 1;
};
Hl7FieldMap hl7_field_map(const AppConfig* cfg);

// `attachments_dir` empty: attachments are not saved (the value stays as received).
std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr, const AppConfig* cfg,
                                          const std::filesystem::path& attachments_dir);
// Same with a map built once (a connection parses many messages with one configuration).
std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr,
                                          const Hl7FieldMap& map, const std::filesystem::path& attachments_dir);
// Accepted test identifier forms (cleaned, upper case) and their canonical codes.
const std::vector<std::pair<std::string_view, std::string_view>>& mindray_test_aliases();
std::pair<std::string, std::string> normalize_mindray_test_identity(std::string_view code, std::string_view name);

// One result line as a reader (HL7 or ASTM) found it; the views need only last for the call.
struct ResultLine {
  std::string_view protocol, source_addr, sample_id, patient_id, patient_name;
  std::string_view test_code, test_name;  // as received: the item gets the canonical pair
  std::string_view value, unit, reference_range, abnormal_flag, status, raw_line, message_control_id;
};
// Appends the item of `line` stamped `stamp`, built in place.
ResultItem& add_result_item(std::vector<ResultItem>& items, const std::string& stamp, const ResultLine& line);

std::string build_hl7_ack(std::string_view incoming, std::string_view ack_code = "AA", const AppConfig* cfg = nullptr,
                          bool wrap_mllp = true);
std::string hl7_message_type(std::string_view message);
bool is_hl7_lis_query(std::string_view message);
// A message type (upper case) that marks a query: QRY, QBP, ORM or OML.
bool hl7_type_is_query(std::string_view type);
std::string extract_hl7_query_sample_id(std::string_view message);
std::string build_hl7_query_response(std::string_view incoming, const AppConfig* cfg = nullptr, bool wrap_mllp = true);

// The MSH fields a reply mirrors, each trimmed, with its default where the message has none.
struct Hl7ReplyHeader {
  std::string analyzer_app, analyzer_fac, lis_app, lis_fac, control_id, processing_id, version;
};
Hl7ReplyHeader hl7_reply_header(std::string_view incoming);
// The reply's MSH segment with its CR: the LIS as sender, the analyzer as receiver.
std::string hl7_reply_msh(const Hl7ReplyHeader& h, const std::string& ts, std::string_view type);
// VT, the text, FS CR when `mllp`; the text as it is otherwise.
std::string hl7_wrap(std::string body, bool mllp);

// Decodes base64, skipping characters outside the alphabet; false when the length does not close a group.
bool decode_base64_lenient(std::string_view in, std::string& out);

}  // namespace vx
