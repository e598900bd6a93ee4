/*
 * Keeps the window's settings as text and flags, tells watchers about changes, and converts
 * between that input and AppConfig in both directions. settings_input_from fills the input from a
 * record; read_cfg_from_ui checks the numbers and builds a new record, and save_settings_core
 * calls it before it settles the addresses and writes the file. Watchers are called without a
 * value, so the model stores the new one before it notifies.
 */
#include "link/settings_input.hpp"

#include <limits>
#include <string>

#include "common/text.hpp"
#include "link/netaddr.hpp"

namespace vx {

// The member pointer selects the field. The comparison also ends the echo between bound windows: a
// watcher that writes the same value back causes no second round.
void SettingsModel::set(std::string SettingsInput::*field, std::string value) {
  if (values_.*field == value) return;
  values_.*field = std::move(value);
  notify();
}

void SettingsModel::set(bool SettingsInput::*field, bool value) {
  if (values_.*field == value) return;
  values_.*field = value;
  notify();
}

void SettingsModel::assign(SettingsInput values) {
  if (values_ == values) return;
  values_ = std::move(values);
  notify();
}

SettingsModel::Watch SettingsModel::watch(Watcher on_change) {
  // The model keeps only a weak pointer, so the returned handle is the sole owner and the watch
  // ends as soon as the caller drops it.
  auto held = std::make_shared<Watcher>(std::move(on_change));
  watchers_.push_back(held);
  return held;
}

std::size_t SettingsModel::watchers() const {
  std::size_t n = 0;
  // Ended watches stay in the list until the next notify, so they are left out of the count.
  for (const auto& w : watchers_) n += w.expired() ? 0 : 1;
  return n;
}

// A watcher may set a variable, start or end a watch while it is told: the list is copied first,
// and a watch ended meanwhile is not told.
void SettingsModel::notify() {
  std::erase_if(watchers_, [](const std::weak_ptr<Watcher>& w) { return w.expired(); });
  const std::vector<std::weak_ptr<Watcher>> now = watchers_;
  // Locking keeps the function alive while it runs, even if it drops its own watch. A watch
  // started during this round is not in the copy and hears only later changes.
  for (const auto& w : now)
    if (auto held = w.lock()) (*held)();
}

SettingsInput settings_input_from(const AppConfig& cfg) {
  SettingsInput in;
  in.bind_ip = cfg.bind_ip;
  in.display_ip = cfg.display_ip;
  in.port = std::to_string(cfg.port);
  in.allowed_ips = cfg.allowed_client_ips;
  in.analyzer_ip = cfg.analyzer_ip;
  // Port 0 is shown as an empty field, which read_cfg_from_ui reads back as 0.
  in.analyzer_port = cfg.analyzer_port == 0 ? std::string() : std::to_string(cfg.analyzer_port);
  in.analyzer_model = normalize_analyzer_model(cfg.analyzer_model);
  in.protocol_mode = cfg.protocol_mode;
  in.django_url = cfg.django_api_url;
  in.django_token = cfg.django_api_token;
  in.max_raw_days = std::to_string(cfg.max_raw_days);
  in.save_raw = cfg.save_raw_messages;
  in.save_jsonl = cfg.save_results_jsonl;
  in.save_csv = cfg.save_results_csv;
  in.show_hex = cfg.show_hex;
  in.show_control = cfg.show_control;
  in.django_enabled = cfg.django_api_enabled;
  in.auto_ack = cfg.auto_ack;
  in.strict_astm = cfg.strict_astm_checksum;
  return in;
}

std::optional<AppConfig> read_cfg_from_ui(const SettingsInput& in, NetworkInfo& net, MessageSink& sink) {
  auto port = parse_int(trim(in.port));
  if (!port || !is_tcp_port(*port)) {
    sink.error(kPortErrorTitle, kPortError);
    return std::nullopt;
  }
  auto raw_days = parse_int(trim(in.max_raw_days));
  // The upper bound is needed because the parsed number is wider than the int it is cast to below.
  if (!raw_days || *raw_days < 0 || *raw_days > std::numeric_limits<int>::max()) {
    sink.error(kRawDaysErrorTitle, kRawDaysError);
    return std::nullopt;
  }
  std::string an_port_text = trim(in.analyzer_port);
  // A blank field counts as 0, and 0 passes without the port check; text that does not parse is
  // refused.
  auto an_port = an_port_text.empty() ? std::optional<long long>(0) : parse_int(an_port_text);
  if (!an_port || (*an_port != 0 && !is_tcp_port(*an_port))) {
    sink.error(kAnalyzerPortErrorTitle, kAnalyzerPortError);
    return std::nullopt;
  }

  AppConfig cfg;
  cfg.bind_ip = trim(in.bind_ip);
  if (cfg.bind_ip.empty()) cfg.bind_ip = "0.0.0.0";
  cfg.display_ip = trim(in.display_ip);
  if (cfg.display_ip.empty()) cfg.display_ip = best_display_ip(net);
  cfg.port = static_cast<int>(*port);
  cfg.allowed_client_ips = trim(in.allowed_ips);
  cfg.analyzer_ip = trim(in.analyzer_ip);
  cfg.analyzer_port = static_cast<int>(*an_port);
  cfg.analyzer_model = normalize_analyzer_model(in.analyzer_model);
  cfg.protocol_mode = normalize_mode(in.protocol_mode);
  // These two are fixed whatever the input holds: auto_ack = false in the input still gives true
  // here.
  cfg.auto_ack = true;
  cfg.strict_astm_checksum = false;
  cfg.save_raw_messages = in.save_raw;
  cfg.save_results_jsonl = in.save_jsonl;
  cfg.save_results_csv = in.save_csv;
  cfg.show_hex = in.show_hex;
  cfg.show_control = in.show_control;
  cfg.django_api_enabled = in.django_enabled;
  cfg.django_api_url = trim(in.django_url);
  cfg.django_api_token = trim(in.django_token);
  cfg.max_raw_days = static_cast<int>(*raw_days);
  cfg.max_log_days = MAX_LOG_DAYS;
  apply_analyzer_profile(cfg);
  return cfg;
}

bool save_settings_core(SettingsInput& in, AppConfig& app_cfg, const DataDir& dd, NetworkInfo& net,
                        std::string_view file_token, MessageSink& sink,
                        const std::function<void(const std::string&)>& add_log) {
  auto cfg = read_cfg_from_ui(in, net, sink);
  if (!cfg) return false;
  // For one of the computer's own addresses, or when no route is found, the display address from
  // the input stays.
  if (!cfg->analyzer_ip.empty() && !is_own_ip(net, cfg->analyzer_ip)) {
    std::string src = determine_source_ip_to(net, cfg->analyzer_ip);
    if (!src.empty()) {
      cfg->display_ip = src;
      in.display_ip = src;
    }
  }
  cfg->bind_ip = "0.0.0.0";
  in.bind_ip = "0.0.0.0";
  // The record in memory is replaced before the file is written, so if the write throws, app_cfg
  // already holds the new settings.
  app_cfg = std::move(*cfg);
  // Compares through app_cfg because *cfg has been moved from. A changed token, or no old one,
  // passes an empty view.
  const bool keeps_file_token = !file_token.empty() && app_cfg.django_api_token == file_token;
  save_config_file(dd, app_cfg, keeps_file_token ? file_token : std::string_view());
  if (add_log) add_log("Sozlamalar saqlandi.");
  return true;
}

}  // namespace vx
