/*
 * Turns stored window preferences into checked values. load_ui_prefs reads the file and passes its
 * object, or an empty one on failure, to ui_prefs_from_json, which lays it over the defaults and
 * normalises the four known keys. Both paths end there, so the defaults are applied in one place.
 */
#include "reports/ui_prefs.hpp"

#include <algorithm>
#include <cmath>

#include "common/json_text.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "common/log.hpp"

namespace vx {

bool json_truth(const ojson& v) { return truthy_value(v); }

namespace {

double scale_of(const ojson& v) {
  std::optional<double> d;
  if (v.is_boolean())
    d = v.get<bool>() ? 1.0 : 0.0;
  else if (v.is_number())
    d = v.get<double>();
  else if (v.is_string())
    d = parse_double(v.get_ref<const std::string&>());
  // Must come before the clamp, which would let NaN through. After it, 2.0 becomes 1.45 and the
  // text "0.5" becomes 0.85.
  if (!d || !std::isfinite(*d)) return 1.0;
  return std::clamp(*d, kUiScaleMin, kUiScaleMax);
}

std::string theme_of(const ojson& v) {
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  return lower_ascii(text) == "dark" ? "dark" : "light";
}

}  // namespace

UiPrefs ui_prefs_from_json(const ojson& stored) {
  UiPrefs p;
  ojson values = ojson{
      {"theme", "light"}, {"ui_scale", 1.0}, {"print_wbc_rbc_plt_messages", true}, {"dedupe_graphs_by_hash", true}};
  // Stored keys win over the defaults, and unknown ones are kept in values.
  if (stored.is_object())
    for (auto it = stored.begin(); it != stored.end(); ++it) values[it.key()] = it.value();
  p.theme = theme_of(values["theme"]);
  p.ui_scale = scale_of(values["ui_scale"]);
  p.print_wbc_rbc_plt_messages = json_truth(values["print_wbc_rbc_plt_messages"]);
  p.dedupe_graphs_by_hash = json_truth(values["dedupe_graphs_by_hash"]);
  // Written back so that values agrees with the typed fields, even where the stored entry was out
  // of range or of another type.
  values["theme"] = p.theme;
  values["ui_scale"] = p.ui_scale;
  values["print_wbc_rbc_plt_messages"] = p.print_wbc_rbc_plt_messages;
  values["dedupe_graphs_by_hash"] = p.dedupe_graphs_by_hash;
  p.values = std::move(values);
  return p;
}

UiPrefs load_ui_prefs(const std::filesystem::path& file) {
  try {
    JsonRead r = read_json_file(file, kSettingsStoreMaxBytes);
    if (r.value && r.value->is_object()) return ui_prefs_from_json(*r.value);
    set_aside_oversized(file, r, "Window preferences file");
  } catch (...) {
    log_caught("reading the window preferences " + file.string() + " (the defaults stand)");
  }
  return ui_prefs_from_json(ojson::object());
}

}  // namespace vx
