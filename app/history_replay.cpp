// The sessions of earlier runs, rebuilt at start-up from the results history through the inner
// steps of the intake, as one burst: the steps over a whole session run once per session.
#include "app/vexal_app.hpp"

#include <algorithm>
#include <system_error>

#include "common/file_stamp.hpp"
#include "common/log.hpp"
#include "intake/intake.hpp"
#include "link/history_lines.hpp"
#include "common/record_views.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"
#include "reports/attachments.hpp"
#include "common/text.hpp"
#include "common/json_text.hpp"

namespace vx {

void VexalLISApp::load_history(std::size_t limit) {
  if (history_replayed_ || !result_sessions.empty()) return;
  history_replayed_ = true;  // before the read: a failed read is not tried again
  const std::filesystem::path file = deps.dir.results_jsonl();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return;

  long long imported = 0;
  {
    struct Replaying {
      bool& flag;
      explicit Replaying(bool& f) : flag(f) { flag = true; }
      ~Replaying() { flag = false; }
    } replaying{replaying_};
    // The files that steer the intake are looked at once for the whole replay.
    FileStampScope files_once;
    begin_burst(true);
    try {
      HistoryLinesOutcome read =
          for_each_replay_record(
              file, std::max<std::size_t>(limit, 1000),
              [&](ojson&& item, ojson&& row_room) {
                if (imported == 0) replay_oldest_ = text_field(item, "timestamp");
                try {
                  take_result(std::move(item), &row_room);
                  ++imported;
                } catch (...) {
                  log_caught("replaying a line of the results history");
                }
              },
              // The reader also reads each attachment for its digest, which the de-duplication at
              // the end asks for: the files are read beside the intake instead of after it.
              [dedupe = ui_prefs().dedupe_graphs_by_hash](const ojson& item) {
                if (!dedupe) return;
                const std::string path = trim(text_field(item, "attachment_path"));
                if (!path.empty()) file_content_hash(path);
              },
              // The room of each row too: the replay's memory grows mostly by the rows, and a
              // block's first touch costs a page fault.
              [](const ojson&) { return prepared_row_room(); });
      if (!read.read) log_warning("Natijalar tarixi o'qilmadi: " + file.string());
    } catch (...) {
      log_caught("reading the results history");
    }
    finish_replay();
  }
  try {
    rebuild_result_tree();
    if (imported > 0) add_log("Tarixdan " + std::to_string(imported) + " ta natija yuklandi.");
  } catch (...) {
    log_caught("the list after the history replay");
  }
}

// The session steps the replayed results left waiting, then the workspace over every session.
void VexalLISApp::finish_replay() {
  struct Done {
    IntakeBurst& burst;
    ~Done() {
      burst.active = false;
      burst.replay = false;
      burst.registrations.reset();  // the codes seen first are written now, once
    }
  } done{burst_};
  if (burst_.any_result) {
    try {
      run_session_passes();
    } catch (...) {
      log_caught("the passes over the replayed sessions");
    }
    for (auto& t : burst_.sessions) {
      if (!t.steps_pending) continue;
      try {
        run_session_steps(t);
      } catch (...) {
        log_caught("the steps over a replayed session");
      }
    }
  }
  burst_.sessions.clear();
  burst_.index.clear();
  // A workspace that cannot be laid over a session leaves that session as the replay made it.
  ojson& workspace = patient_workspace_.data();
  result_sessions.for_each_mut([&](const std::string&, ojson& session) {
    trim_grouped_lists(session);
    try {
      // Through the workspace's index: a look from the start of `patients` for every session
      // would cost their product.
      const std::string key = ConstSessionView(session).key().text();
      const ojson* record = key.empty() ? nullptr : patient_workspace_.find_patient(key);
      apply_workspace_to_session(session, workspace, language_, record ? *record : empty_patient_record());
    } catch (...) {
      log_caught("the patient workspace over a replayed session");
    }
  });
}

}  // namespace vx
