#include "link/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <limits>
#include <stdexcept>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "link/netaddr.hpp"

namespace vx {

const char* const DEFAULT_DJANGO_API_URL = "https://lab.vexal.uz/api/lis/result/";
const char* const TOKEN_SECRET_KEY = "vexal-lis/django_api_token";

namespace {

constexpr const char* GENERIC_MODEL = "GENERIC_HL7_ASTM";

ojson int_list(std::initializer_list<int> v) {
  ojson a = ojson::array();
  for (int x : v) a.push_back(x);
  return a;
}

const ojson& empty_object() {
  static const ojson e = ojson::object();
  return e;
}

// Every model except the generic one carries the Mindray maps.
const ojson& profile_hl7(const std::string& model) {
  return model == GENERIC_MODEL ? empty_object() : mindray_hl7_mapping();
}
const ojson& profile_astm(const std::string& model) {
  return model == GENERIC_MODEL ? empty_object() : mindray_astm_mapping();
}

void lay_over(ojson& out, const ojson& src) {
  if (!src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) out[it.key()] = it.value();
}

ojson effective_mapping(const AppConfig* cfg, const ojson& defaults, const ojson& (*profile_of)(const std::string&),
                        ojson AppConfig::*field) {
  static const AppConfig default_cfg;
  if (!cfg) cfg = &default_cfg;
  const std::string model = normalize_analyzer_model(cfg->analyzer_model);
  const ojson& profile = profile_of(model);
  ojson out = defaults;
  lay_over(out, profile);
  lay_over(out, cfg->*field);
  if (model == GENERIC_MODEL) return out;
  for (auto it = profile.begin(); it != profile.end(); ++it) {
    if (!it.value().is_array()) continue;
    ojson merged = it.value();
    const ojson& reached = out[it.key()];
    // A scalar where a list belongs counts as a one-entry list.
    auto add = [&merged](const ojson& v) {
      for (const auto& have : merged)
        if (have == v) return;
      merged.push_back(v);
    };
    if (reached.is_array()) {
      for (const auto& v : reached) add(v);
    } else if (!reached.is_null()) {
      add(reached);
    }
    out[it.key()] = std::move(merged);
  }
  return out;
}

bool is_list_sep(char c) { return c == ',' || c == ';' || is_ascii_space(c); }

struct Network {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> addr{};
  int prefix = 0;
};

bool parse_addr(std::string_view text, int& family, std::array<unsigned char, 16>& out) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  out.fill(0);
  if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Prefix length of a contiguous IPv4 netmask, or -1.
int netmask_prefix(const std::array<unsigned char, 16>& m) {
  uint32_t v = (uint32_t(m[0]) << 24) | (uint32_t(m[1]) << 16) | (uint32_t(m[2]) << 8) | uint32_t(m[3]);
  int n = 0;
  while (n < 32 && (v & (0x80000000u >> n))) ++n;
  uint32_t expect = n == 0 ? 0 : (0xFFFFFFFFu << (32 - n));
  return v == expect ? n : -1;
}

// An entry such as "192.168.1.7/24" (host bits allowed) or "10.0.0.0/255.0.0.0".
std::optional<Network> parse_network(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Network n;
  if (!parse_addr(entry.substr(0, slash), n.family, n.addr)) return std::nullopt;
  std::string_view p = entry.substr(slash + 1);
  const int max_prefix = n.family == AF_INET ? 32 : 128;
  if (all_digits(p)) {
    auto v = parse_int(p);
    if (!v || *v > max_prefix) return std::nullopt;
    n.prefix = static_cast<int>(*v);
    return n;
  }
  if (n.family != AF_INET) return std::nullopt;
  int mfam = 0;
  std::array<unsigned char, 16> mask{};
  if (!parse_addr(p, mfam, mask) || mfam != AF_INET) return std::nullopt;
  int pre = netmask_prefix(mask);
  if (pre < 0) {
    // Host mask form, e.g. 0.0.0.255.
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(~mask[i]);
    pre = netmask_prefix(mask);
    if (pre < 0) return std::nullopt;
  }
  n.prefix = pre;
  return n;
}

bool network_contains(const Network& n, int family, const std::array<unsigned char, 16>& a) {
  if (family != n.family) return false;
  int bits = n.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (n.addr[i] & mask)) return false;
  }
  return true;
}

// Each field is read on its own: one that cannot be read keeps its default and is named in
// `replaced` with why, so one hand-edited value never costs the others (the allow-list above all).
struct FieldReader {
  const ojson& j;
  std::vector<std::string>* replaced;

  const ojson* find(const char* key) const {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  }
  void refuse(const char* key, const std::string& why) const {
    if (replaced) replaced->push_back(std::string(key) + ": " + why);
  }
  void take(const char* key, std::string& out) const {
    const ojson* v = find(key);
    if (!v) return;
    if (v->is_string())
      out = v->get<std::string>();
    else
      refuse(key, "not text");
  }
  void take(const char* key, bool& out) const {
    const ojson* v = find(key);
    if (!v) return;
    if (v->is_boolean())
      out = v->get<bool>();
    else
      refuse(key, "not a boolean");
  }
  // A whole number from `lo` to `hi`; `range_error` says why a number outside is refused.
  void take(const char* key, int& out, long long lo, long long hi, const char* range_error) const {
    const ojson* v = find(key);
    if (!v) return;
    long long n = 0;
    if (v->is_number_unsigned()) {
      const auto u = v->get<unsigned long long>();
      n = u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
              ? std::numeric_limits<long long>::max()
              : static_cast<long long>(u);
    } else if (v->is_number_integer()) {
      n = v->get<long long>();
    } else {
      refuse(key, "not a whole number");
      return;
    }
    if (n < lo || n > hi)
      refuse(key, range_error);
    else
      out = static_cast<int>(n);
  }
  void take_map(const char* key, ojson& out) const {
    const ojson* v = find(key);
    if (!v) return;
    if (v->is_object())
      out = *v;
    else
      refuse(key, "not an object");
  }
};

// Parser messages end with the text last read; the log must not carry the file's contents.
std::string without_contents(std::string err) {
  auto pos = err.find("; last read");
  if (pos != std::string::npos) err.erase(pos);
  return err;
}

// Through a temporary sibling and a rename, as every store: a crash or a full disk leaves the
// old file whole, and a read-only file in a writable folder is replaced all the same.
void write_config_file(const DataDir& dd, const AppConfig& cfg, std::string_view file_token = {}) {
  write_json_atomic(dd.config_file(), config_to_json(cfg, file_token));
}

}  // namespace

bool store_token(const std::string& token, SecretStore& store) {
  std::string err;
  const bool ok = token.empty() ? store.remove(TOKEN_SECRET_KEY, &err) : store.write(TOKEN_SECRET_KEY, token, &err);
  if (!ok) log_warning("Credential store did not answer (" + err + "); the web token is kept for this session only");
  return ok;
}

AppConfig::AppConfig() : hl7_mapping(default_hl7_mapping()), astm_mapping(default_astm_mapping()) {}

ojson config_to_json(const AppConfig& c, std::string_view file_token) {
  ojson j = ojson::object();
  j["bind_ip"] = c.bind_ip;
  j["display_ip"] = c.display_ip;
  j["port"] = c.port;
  j["allowed_client_ips"] = c.allowed_client_ips;
  j["analyzer_ip"] = c.analyzer_ip;
  j["analyzer_port"] = c.analyzer_port;
  j["analyzer_model"] = c.analyzer_model;
  j["protocol_mode"] = c.protocol_mode;
  j["auto_ack"] = c.auto_ack;
  j["strict_astm_checksum"] = c.strict_astm_checksum;
  j["send_ack_on_parse_error"] = c.send_ack_on_parse_error;
  j["hl7_ack_success_code"] = c.hl7_ack_success_code;
  j["hl7_ack_error_code"] = c.hl7_ack_error_code;
  j["hl7_ack_message_type"] = c.hl7_ack_message_type;
  j["hl7_mapping"] = c.hl7_mapping.is_object() ? c.hl7_mapping : ojson::object();
  j["astm_mapping"] = c.astm_mapping.is_object() ? c.astm_mapping : ojson::object();
  j["save_raw_messages"] = c.save_raw_messages;
  j["save_results_jsonl"] = c.save_results_jsonl;
  j["save_results_csv"] = c.save_results_csv;
  j["show_hex"] = c.show_hex;
  j["show_control"] = c.show_control;
  j["max_raw_days"] = c.max_raw_days;
  j["max_log_days"] = c.max_log_days;
  j["django_api_enabled"] = c.django_api_enabled;
  j["django_api_url"] = c.django_api_url;
  j["django_api_token"] = std::string(file_token);  // the token lives in the credential store
  return j;
}

AppConfig config_from_json(const ojson& j, std::string* file_token, std::vector<std::string>* replaced) {
  if (!j.is_object()) throw std::runtime_error("the file does not hold a JSON object");
  constexpr int kIntMax = std::numeric_limits<int>::max();
  const FieldReader r{j, replaced};
  AppConfig c;
  r.take("bind_ip", c.bind_ip);
  r.take("display_ip", c.display_ip);
  r.take("port", c.port, 1, 65535, kPortError);
  r.take("allowed_client_ips", c.allowed_client_ips);
  r.take("analyzer_ip", c.analyzer_ip);
  r.take("analyzer_port", c.analyzer_port, 0, 65535, kAnalyzerPortError);
  r.take("analyzer_model", c.analyzer_model);
  r.take("protocol_mode", c.protocol_mode);
  r.take("auto_ack", c.auto_ack);
  r.take("strict_astm_checksum", c.strict_astm_checksum);
  r.take("send_ack_on_parse_error", c.send_ack_on_parse_error);
  r.take("hl7_ack_success_code", c.hl7_ack_success_code);
  r.take("hl7_ack_error_code", c.hl7_ack_error_code);
  r.take("hl7_ack_message_type", c.hl7_ack_message_type);
  r.take_map("hl7_mapping", c.hl7_mapping);
  r.take_map("astm_mapping", c.astm_mapping);
  r.take("save_raw_messages", c.save_raw_messages);
  r.take("save_results_jsonl", c.save_results_jsonl);
  r.take("save_results_csv", c.save_results_csv);
  r.take("show_hex", c.show_hex);
  r.take("show_control", c.show_control);
  r.take("max_raw_days", c.max_raw_days, 0, kIntMax, kRawDaysError);
  r.take("max_log_days", c.max_log_days, std::numeric_limits<int>::min(), kIntMax, "");
  r.take("django_api_enabled", c.django_api_enabled);
  r.take("django_api_url", c.django_api_url);
  std::string token;
  r.take("django_api_token", token);
  if (file_token) *file_token = token;
  return c;
}

AppConfig load_config_file(const DataDir& dd, NetworkInfo& net, std::string* file_token,
                           std::optional<DamagedFile>* damaged) {
  if (damaged) damaged->reset();
  std::string unused;
  if (!file_token) file_token = &unused;
  file_token->clear();
  const auto path = dd.config_file();
  JsonRead rd = read_json_file(path);
  std::optional<AppConfig> loaded;
  bool may_write = true;
  if (rd.existed) {
    std::string err = rd.error;
    if (rd.value) {
      try {
        std::vector<std::string> replaced;
        loaded = config_from_json(*rd.value, file_token, &replaced);
        for (const std::string& field : replaced) log_warning("Config field replaced by its default (" + field + ")");
      } catch (const std::exception& e) {
        err = e.what();
      }
    } else if (err.empty()) {
      err = "the file could not be read";
    }
    if (!loaded) {
      log_warning("Config read failed: " + without_contents(err));
      // Keep the damaged file for inspection before the defaults take its place.
      auto bad = move_aside_bad(path);
      if (damaged) *damaged = DamagedFile{path, bad, without_contents(err)};
      if (bad.empty()) {
        // Neither read nor replaceable: a listener started from the defaults could never save.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
          throw std::runtime_error("Config read failed: " + without_contents(err) +
                                   "; the file can be neither moved aside nor written: " + std::strerror(errno));
        ::close(fd);
        log_error("The damaged configuration file could not be moved aside; it is left as it is");
        may_write = false;
      } else {
        log_warning("The damaged configuration file was moved to " + bad.string());
      }
    }
  }

  AppConfig cfg = loaded ? std::move(*loaded) : AppConfig{};
  if (trim(cfg.display_ip).empty()) cfg.display_ip = best_display_ip(net);
  cfg.auto_ack = true;
  cfg.strict_astm_checksum = false;
  apply_analyzer_profile(cfg);

  // A token an older file still holds is the session's token at once; the store gets it later.
  *file_token = trim(*file_token);
  if (!file_token->empty()) cfg.django_api_token = *file_token;

  if (!loaded && may_write) write_config_file(dd, cfg);
  return cfg;
}

StoredToken ask_token_store(SecretStore& store, const std::string& file_token) {
  StoredToken out;
  std::string err;
  if (!file_token.empty()) {
    // An older file holds the token in clear: move it into the store, then out of the file.
    out.moved = store.write(TOKEN_SECRET_KEY, file_token, &err);
    out.answered = out.moved;
    if (out.moved)
      out.token = file_token;
    else
      log_warning("Credential store did not answer (" + err +
                  "); the web token stays in the configuration file for now");
    return out;
  }
  SecretStore::Read r = store.read(TOKEN_SECRET_KEY);
  if (r.ok) {
    out.answered = true;
    out.token = r.value.value_or("");
  } else {
    log_warning("Credential store did not answer (" + r.error + "); the web token is not available");
  }
  return out;
}

void take_stored_token(const DataDir& dd, AppConfig& cfg, const StoredToken& stored) {
  if (stored.moved) {
    write_config_file(dd, cfg);
    log_info("The web token was moved from the configuration file to the credential store");
  } else if (stored.answered) {
    cfg.django_api_token = stored.token;
  }
}

void save_config_file(const DataDir& dd, AppConfig& cfg, std::string_view file_token) {
  apply_analyzer_profile(cfg);
  write_config_file(dd, cfg, file_token);
}

const ojson& default_hl7_mapping() {
  static const ojson m = [] {
    ojson j = ojson::object();
    j["patient_id_fields"] = int_list({3, 2, 4});
    j["patient_name_fields"] = int_list({5});
    j["sample_id_fields"] = int_list({3, 2, 4});
    j["obx_test_field"] = 3;
    j["obx_value_field"] = 5;
    j["obx_unit_field"] = 6;
    j["obx_reference_field"] = 7;
    j["obx_flag_field"] = 8;
    j["obx_status_field"] = 11;
    j["test_code_component"] = 0;
    j["test_name_component"] = 1;
    return j;
  }();
  return m;
}

const ojson& default_astm_mapping() {
  static const ojson m = [] {
    ojson j = ojson::object();
    j["patient_id_fields"] = int_list({3, 2});
    j["patient_name_fields"] = int_list({5});
    j["sample_id_fields"] = int_list({2});
    j["result_test_field"] = 2;
    j["result_value_field"] = 3;
    j["result_unit_field"] = 4;
    j["result_reference_field"] = 5;
    j["result_flag_field"] = 6;
    j["result_status_field"] = 8;
    return j;
  }();
  return m;
}

const ojson& mindray_hl7_mapping() {
  static const ojson m = [] {
    ojson j = ojson::object();
    j["patient_id_fields"] = int_list({3, 2, 4});
    j["patient_name_fields"] = int_list({5});
    j["sample_id_fields"] = int_list({3, 2, 4, 18});
    j["orc_sample_id_fields"] = int_list({2, 3, 4});
    j["spm_sample_id_fields"] = int_list({2, 3});
    j["sac_sample_id_fields"] = int_list({3, 10, 2});
    j["obx_test_field"] = 3;
    j["obx_value_field"] = 5;
    j["obx_unit_field"] = 6;
    j["obx_reference_field"] = 7;
    j["obx_flag_field"] = 8;
    j["obx_status_field"] = 11;
    j["test_code_component"] = 0;
    j["test_name_component"] = 1;
    return j;
  }();
  return m;
}

const ojson& mindray_astm_mapping() {
  static const ojson m = [] {
    ojson j = ojson::object();
    j["patient_id_fields"] = int_list({3, 2, 4});
    j["patient_name_fields"] = int_list({5, 6});
    j["sample_id_fields"] = int_list({2, 3, 4});
    j["result_test_field"] = 2;
    j["result_value_field"] = 3;
    j["result_unit_field"] = 4;
    j["result_reference_field"] = 5;
    j["result_flag_field"] = 6;
    j["result_status_field"] = 8;
    return j;
  }();
  return m;
}

std::string normalize_mode(std::string_view mode) {
  std::string m = upper_ascii(trim(mode));
  if (m.empty()) return "AUTO";
  if (m == "ASTM" || m == "AUTO" || m == "HL7_MLLP" || m == "HL7_PLAIN") return m;
  return "AUTO";
}

ojson effective_hl7_mapping(const AppConfig* cfg) {
  return effective_mapping(cfg, default_hl7_mapping(), &profile_hl7, &AppConfig::hl7_mapping);
}

ojson effective_astm_mapping(const AppConfig* cfg) {
  return effective_mapping(cfg, default_astm_mapping(), &profile_astm, &AppConfig::astm_mapping);
}

AppConfig& apply_analyzer_profile(AppConfig& cfg) {
  cfg.analyzer_model = normalize_analyzer_model(cfg.analyzer_model);
  if (cfg.analyzer_model == GENERIC_MODEL) return cfg;
  // Every profile's own mode is "AUTO", which is also what an empty field normalises to.
  cfg.protocol_mode = normalize_mode(cfg.protocol_mode);
  ojson hl7 = effective_hl7_mapping(&cfg);
  ojson astm = effective_astm_mapping(&cfg);
  cfg.hl7_mapping = std::move(hl7);
  cfg.astm_mapping = std::move(astm);
  return cfg;
}

std::vector<std::string> parse_allowed_ips(std::string_view value) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_list_sep(value[i])) ++i;
    std::size_t start = i;
    while (i < value.size() && !is_list_sep(value[i])) ++i;
    if (i > start) out.emplace_back(value.substr(start, i - start));
  }
  return out;
}

bool allowed_client(std::string_view ip, const std::vector<std::string>& allow_list) {
  if (allow_list.empty()) return true;
  int family = 0;
  std::array<unsigned char, 16> addr{};
  bool have_addr = false;
  bool parsed = false;
  for (const auto& entry : allow_list) {
    if (entry == "*" || entry == ip) return true;
    if (entry.find('/') == std::string::npos) continue;
    if (!parsed) {
      have_addr = parse_addr(ip, family, addr);
      parsed = true;
    }
    if (!have_addr) continue;
    auto net = parse_network(entry);
    if (net && network_contains(*net, family, addr)) return true;
  }
  return false;
}

}  // namespace vx
