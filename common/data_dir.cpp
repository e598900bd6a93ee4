/*
 * Chooses where the data directory lives and creates its folders.
 */
#include "common/data_dir.hpp"

#include <cstdlib>

namespace vx {
namespace fs = std::filesystem;

void DataDir::create() const {
  // Existing directories are not an error, so this can be repeated.
  fs::create_directories(root);
  fs::create_directories(raw_dir());
  fs::create_directories(attachments_dir());
  fs::create_directories(logs_dir());
}

fs::path base_folder(const fs::path& program_dir, bool packaged) {
  if (!packaged) return program_dir;
  const char* local = std::getenv("LOCALAPPDATA");
  // An empty variable counts as unset; without HOME either, the folder is relative to the current
  // directory.
  if (local && *local) return fs::path(local) / "VexalLIS";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / "VexalLIS";
}

DataDir data_dir_for(const fs::path& program_dir, bool packaged) {
  return DataDir{base_folder(program_dir, packaged) / "vexal_lis_data"};
}

}  // namespace vx
