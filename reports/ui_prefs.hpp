#pragma once
// The display preferences file ("vexal_v24_ui_prefs.json" in the data directory): colour theme,
// window scale and two result-handling switches. Only read, never written by the workstation.
// It lives here because the report row rules and the report builder read its switches.
#include <filesystem>
#include <string>

#include "common/data_dir.hpp"
#include "common/records.hpp"

namespace vx {

struct UiPrefs {
  std::string theme = "light";             // "light" or "dark"
  double ui_scale = 1.0;                   // 0.85 .. 1.45
  bool print_wbc_rbc_plt_messages = true;  // row rules keep WBC/RBC/PLT message rows
  bool dedupe_graphs_by_hash = true;       // intake drops attachments with equal content
  ojson values = ojson::object();          // every stored key, the four above normalised
};

inline constexpr double kUiScaleMin = 0.85;
inline constexpr double kUiScaleMax = 1.45;

// Off for false, 0, "", [], {} and null; on for everything else (the text "false" included).
bool json_truth(const ojson& v);

// Read afresh at every call; a missing, unreadable or non-object file gives the defaults. Never throws.
UiPrefs load_ui_prefs(const std::filesystem::path& file);
inline UiPrefs load_ui_prefs(const DataDir& dir) { return load_ui_prefs(dir.ui_prefs_file()); }

// Normalises an already parsed object (stored keys laid over the defaults).
UiPrefs ui_prefs_from_json(const ojson& stored);

}  // namespace vx
