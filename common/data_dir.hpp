#pragma once
// The data directory and the names of the stores inside it.
#include <filesystem>
#include <string>

namespace vx {

struct DataDir {
  std::filesystem::path root;

  std::filesystem::path raw_dir() const { return root / "raw_messages"; }
  std::filesystem::path attachments_dir() const { return root / "attachments"; }
  std::filesystem::path logs_dir() const { return root / "logs"; }
  std::filesystem::path log_file() const { return logs_dir() / "vexal_lis_server.log"; }
  std::filesystem::path config_file() const { return root / "vexal_lis_config.json"; }
  std::filesystem::path results_jsonl() const { return root / "vexal_results.jsonl"; }
  std::filesystem::path results_csv() const { return root / "vexal_results.csv"; }
  std::filesystem::path worklist_file() const { return root / "vexal_analyzer_worklist.json"; }
  std::filesystem::path profiles_file() const { return root / "vexal_parameter_profiles.json"; }
  std::filesystem::path prefs_file() const { return root / "vexal_dudovaziva_prefs.json"; }
  std::filesystem::path workspace_file() const { return root / "vexal_patient_workspace.json"; }
  std::filesystem::path cards_file() const { return root / "vexal_patient_cards.json"; }
  std::filesystem::path notifications_file() const { return root / "vexal_notifications.json"; }
  std::filesystem::path installation_id_file() const { return root / "vexal_installation_id"; }
  std::filesystem::path result_ui_config_file() const { return root / "vexal_result_ui_config.json"; }
  std::filesystem::path ui_prefs_file() const { return root / "vexal_v24_ui_prefs.json"; }

  // Creates the directory and its raw_messages, attachments and logs folders; throws on failure.
  void create() const;
};

// The base folder: "VexalLIS" under LOCALAPPDATA (else HOME) when packaged, else the program's folder.
std::filesystem::path base_folder(const std::filesystem::path& program_dir, bool packaged);
DataDir data_dir_for(const std::filesystem::path& program_dir, bool packaged);

}  // namespace vx
