#pragma once
// The window's settings input variables and the two operations that turn them into a configuration.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

  bool operator==(const SettingsInput&) const = default;
};

struct AppTestAccess;

// The window input variables as one observable model. Every window that shows a variable binds its
// field both ways: an edit sets the variable here, and each change here is told to every watcher,
// so a value typed in one window shows at once in the others and is what the next save, listener
// start, order push or web send reads.
class SettingsModel {
 public:
  using Watcher = std::function<void()>;
  // Held by whoever watches; dropping it ends the watch.
  using Watch = std::shared_ptr<Watcher>;

  SettingsModel() = default;
  explicit SettingsModel(SettingsInput values) : values_(std::move(values)) {}

  const SettingsInput& values() const { return values_; }
  const SettingsInput* operator->() const { return &values_; }

  // Each tells the watchers when the value changed, and only then.
  void set(std::string SettingsInput::*field, std::string value);
  void set(bool SettingsInput::*field, bool value);
  void assign(SettingsInput values);

  [[nodiscard]] Watch watch(Watcher on_change);
  std::size_t watchers() const;

 private:
  friend struct AppTestAccess;  // tests set variables without telling anyone
  void notify();

  SettingsInput values_;
  std::vector<std::weak_ptr<Watcher>> watchers_;
};

SettingsInput settings_input_from(const AppConfig& cfg);

// A new record from the input, or nullopt after an error box for the first invalid number.
std::optional<AppConfig> read_cfg_from_ui(const SettingsInput& in, NetworkInfo& net, MessageSink& sink);

// Reads the input, points the display address at the route toward the analyzer, stores the record
// as `app_cfg` and writes the file (the credential store is the caller's: it may not answer).
// `file_token`: the token an older file still holds; it stays in the file while it is the token
// saved. False when the input was refused; file errors propagate.
bool save_settings_core(SettingsInput& in, AppConfig& app_cfg, const DataDir& dd, NetworkInfo& net,
                        std::string_view file_token, MessageSink& sink,
                        const std::function<void(const std::string&)>& add_log);

}  // namespace vx
