#pragma once
// The window's settings input variables and the two operations that turn them into a configuration.
#include <functional>
#include <optional>
#include <string>

#include "common/data_dir.hpp"
#include "common/platform.hpp"
#include "link/config.hpp"

namespace vx {

struct SettingsInput {
  std::string bind_ip;
  std::string display_ip;
  std::string port;
  std::string allowed_ips;
  std::string analyzer_ip;
  std::string analyzer_port;  // "" stands for 0
  std::string analyzer_model;
  std::string protocol_mode;
  std::string django_url;
  std::string django_token;
  std::string max_raw_days;
  bool save_raw = true;
  bool save_jsonl = true;
  bool save_csv = true;
  bool show_hex = true;
  bool show_control = true;
  bool django_enabled = false;
  bool auto_ack = true;
  bool strict_astm = false;
};

SettingsInput settings_input_from(const AppConfig& cfg);

// A new record from the input, or nullopt after an error box for the first invalid number.
std::optional<AppConfig> read_cfg_from_ui(const SettingsInput& in, NetworkInfo& net, MessageSink& sink);

// Reads the input, points the display address at the route toward the analyzer, stores the record
// as `app_cfg` and writes it. False when the input was refused; file errors propagate.
bool save_settings_core(SettingsInput& in, AppConfig& app_cfg, const DataDir& dd, NetworkInfo& net,
                        SecretStore& store, MessageSink& sink,
                        const std::function<void(const std::string&)>& add_log);

}  // namespace vx
