#pragma once
// The listener and storage settings record, its file, the analyzer model profiles and the allow-list.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/analyzer_models.hpp"
#include "common/data_dir.hpp"
#include "common/json_io.hpp"
#include "common/platform.hpp"
#include "common/records.hpp"

namespace vx {

inline constexpr int DEFAULT_PORT = 5000;
inline constexpr int MAX_RAW_DAYS = 30;
inline constexpr int MAX_LOG_DAYS = 60;
extern const char* const DEFAULT_DJANGO_API_URL;
// Credential store entry that holds the web token.
extern const char* const TOKEN_SECRET_KEY;

// Why a port or a retention is refused, wherever it is read.
inline constexpr const char* kPortErrorTitle = "Port xato";
inline constexpr const char* kPortError = "Port 1 dan 65535 gacha bo'lishi kerak.";
inline constexpr const char* kRawDaysErrorTitle = "Raw kun xato";
inline constexpr const char* kRawDaysError = "Raw kun 0 yoki undan katta butun son bo'lishi kerak.";
inline constexpr const char* kAnalyzerPortErrorTitle = "Analyzer port xato";
inline constexpr const char* kAnalyzerPortError = "Analyzer port bo'sh, 0 yoki 1..65535 oralig'ida bo'lishi kerak.";
// A TCP port a connection can be made to or a listener opened on.
constexpr bool is_tcp_port(long long port) { return port >= 1 && port <= 65535; }

struct AppConfig {
  std::string bind_ip = "0.0.0.0";
  std::string display_ip;
  int port = DEFAULT_PORT;
  std::string allowed_client_ips;
  std::string analyzer_ip;
  int analyzer_port = 0;
  std::string analyzer_model = "AUTO_MINDRAY";
  std::string protocol_mode = "AUTO";
  bool auto_ack = true;
  bool strict_astm_checksum = false;
  bool send_ack_on_parse_error = true;
  std::string hl7_ack_success_code = "AA";
  std::string hl7_ack_error_code = "AE";
  std::string hl7_ack_message_type = "ACK";
  ojson hl7_mapping;   // object: key -> int or list of ints
  ojson astm_mapping;  // object: key -> int or list of ints
  bool save_raw_messages = true;
  bool save_results_jsonl = true;
  bool save_results_csv = true;
  bool show_hex = true;
  bool show_control = true;
  int max_raw_days = MAX_RAW_DAYS;
  int max_log_days = MAX_LOG_DAYS;
  bool django_api_enabled = false;
  std::string django_api_url = DEFAULT_DJANGO_API_URL;
  std::string django_api_token;

  AppConfig();  // maps start from their defaults
};

// The configuration file's object, keys in field order. The token is written as "", or as
// `file_token`: the one an older file held, which stays there until a credential store took it.
ojson config_to_json(const AppConfig& cfg, std::string_view file_token = {});
// A record from a stored object: shared keys are taken, others ignored. A field of the wrong type,
// or a number out of its range, keeps its default and is named in `replaced` with why; only a value
// that is no object throws. The file's own token (older files) goes to `file_token`.
AppConfig config_from_json(const ojson& j, std::string* file_token = nullptr,
                           std::vector<std::string>* replaced = nullptr);

// The configuration from the file alone; the credential store is not asked. The token is the one
// an older file still holds (also put in `file_token`), else empty. A missing file is written with
// the defaults; a file that cannot be read is moved aside (logged) and the defaults take its place;
// `damaged` then tells where it went, for the window. Throws when the file cannot be written.
AppConfig load_config_file(const DataDir& dd, NetworkInfo& net, std::string* file_token = nullptr,
                           std::optional<DamagedFile>* damaged = nullptr);
// What the credential store said, asked once: a token from the file is moved into it, else the
// stored token is read. Touches no file, so it may run on any thread; a store that does not
// answer is logged.
struct StoredToken {
  bool answered = false;  // false: the store did not answer; the token is not known
  bool moved = false;     // the file's token is in the store now
  std::string token;
};
StoredToken ask_token_store(SecretStore& store, const std::string& file_token);
// Takes the store's answer into `cfg`: the token it holds, or, once the file's token moved into
// it, the file written again without it (throws on a file error).
void take_stored_token(const DataDir& dd, AppConfig& cfg, const StoredToken& stored);

// Lays the model profile over `cfg` (in place) and writes the file (a temporary sibling renamed
// over it; throws on a file error). The store is not asked. `file_token`: see config_to_json.
void save_config_file(const DataDir& dd, AppConfig& cfg, std::string_view file_token = {});
// Writes the token to the store (an empty token removes the entry): false (and logged) when the
// store did not answer; the token then stays in the configuration for the session only.
bool store_token(const std::string& token, SecretStore& store);

const ojson& default_hl7_mapping();
const ojson& default_astm_mapping();
const ojson& mindray_hl7_mapping();
const ojson& mindray_astm_mapping();

std::string normalize_mode(std::string_view mode);
ojson effective_hl7_mapping(const AppConfig* cfg);
ojson effective_astm_mapping(const AppConfig* cfg);
AppConfig& apply_analyzer_profile(AppConfig& cfg);

std::vector<std::string> parse_allowed_ips(std::string_view value);
bool allowed_client(std::string_view ip, const std::vector<std::string>& allow_list);

}  // namespace vx
