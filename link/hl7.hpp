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

std::vector<std::string_view> split_hl7_segments(std::string_view message);

// `attachments_dir` empty: attachments are not saved (the value stays as received).
std::vector<ResultItem> parse_hl7_message(std::string_view message, std::string_view source_addr,
                                          const AppConfig* cfg, const std::filesystem::path& attachments_dir);
std::pair<std::string, std::string> normalize_mindray_test_identity(std::string_view code, std::string_view name);

std::string build_hl7_ack(std::string_view incoming, std::string_view ack_code = "AA", const AppConfig* cfg = nullptr,
                          bool wrap_mllp = true);
std::string hl7_message_type(std::string_view message);
bool is_hl7_lis_query(std::string_view message);
std::string extract_hl7_query_sample_id(std::string_view message);
std::string build_hl7_query_response(std::string_view incoming, const AppConfig* cfg = nullptr, bool wrap_mllp = true);

// Decodes base64, skipping characters outside the alphabet; false when the length does not close a group.
bool decode_base64_lenient(std::string_view in, std::string& out);

}  // namespace vx
