// The sessions of earlier runs, rebuilt at start-up from the results history by the intake pass;
// the list is rebuilt once, at the replay's end.
#include "app/vexal_app.hpp"

#include <string>

#include "common/log.hpp"

namespace vx {

void VexalLISApp::load_history(std::size_t limit) {
  const std::optional<long long> imported = intake_.replay_history(limit);
  if (!imported) return;
  try {
    rebuild_result_tree();
    if (*imported > 0) add_log("Tarixdan " + std::to_string(*imported) + " ta natija yuklandi.");
  } catch (...) {
    log_caught("the list after the history replay");
  }
}

}  // namespace vx
