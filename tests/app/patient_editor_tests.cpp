// The advanced editor's and the registry's operations on the application: what reaches the
// workspace file and the other sessions, a failed write, and the registry kept up to date by
// every list rebuild, a received result's included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/log.hpp"
#include "patients/patient_editor.hpp"

using namespace vx;

namespace {
// Runs the application with no window against a workspace file on disk. Each test starts from two
// sessions, S1 and S2, with one HGB row apiece, calls an operation and checks its two results
// apart: the JSON on disk and the rows in memory. The two can differ, since an edit stays in
// memory when its write fails. The sessions are put straight into the application's memory, so a
// test that restarts it has to seed them again.
struct EditorOps : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  void SetUp() override {
    set_log_echo(false);
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
    for (const char* key : {"S1", "S2"})
      AppTestAccess::sessions(*app).emplace(
          key, ojson{{"key", key},
                     {"sample_id", key},
                     {"last_timestamp", "2026-01-10 09:00:00"},
                     {"rows", ojson::array({ojson{{"test_code", "HGB"}, {"test_name", "HGB"}, {"value", "140"}}})}});
  }
  // Parsed afresh at each call, so an expectation sees the disk as it is at that moment.
  ojson file() const { return ojson::parse(std::ifstream(dir.workspace_file())); }
  // The key must name a live session, because peek's pointer is dereferenced unchecked. Index 0 is
  // the seeded HGB row; a definition's row follows at 1.
  const ojson& row(const char* key, std::size_t i) { return (*app->current_sessions().peek(key))["rows"][i]; }
  editor::DefinitionForm manual(const char* code, const char* value) {
    editor::DefinitionForm f;
    f.code = code;
    f.value = value;
    return f;
  }
};
}  // namespace

TEST_F(EditorOps, ADefinitionReachesTheFileAndEverySessionAndItsDeleteTakesItAway) {
  const long long rebuilds = app->list_rebuilds();
  // A code of blanks counts as none: the form is turned down by the field's name, and the
  // unchanged rebuild count shows the list was left alone.
  EXPECT_EQ(app->save_definition("S1", manual("  ", "")).missing, "code");
  EXPECT_EQ(app->list_rebuilds(), rebuilds);
  const auto out = app->save_definition("S1", manual("mch calc", "31"));
  EXPECT_TRUE(out.saved);
  // The typed code is normalised, "mch calc" to MCH_CALC, and serves as the name too, since
  // manual() leaves that blank.
  EXPECT_EQ(out.code, "MCH_CALC");
  EXPECT_EQ(file()["definitions"]["MCH_CALC"]["name"], "MCH_CALC");
  // The definition is shared but its value belongs to one patient: S1 holds 31, while S2 gets the
  // row and an empty value in its form.
  EXPECT_EQ(file()["patients"]["S1"]["custom_values"]["MCH_CALC"], "31");
  EXPECT_EQ(row("S1", 1)["value"], "31");
  EXPECT_EQ(row("S2", 1)["_v65_uid"], "CUSTOM:MCH_CALC");  // laid over the other patient too
  EXPECT_EQ(app->definition_lines("S1").at(0).value, "31");
  EXPECT_EQ(app->definition_form("S2", "MCH_CALC").value, "");
  EXPECT_GT(app->list_rebuilds(), rebuilds);

  EXPECT_TRUE(app->delete_definition("mch calc"));
  EXPECT_FALSE(file()["definitions"].contains("MCH_CALC"));
  EXPECT_FALSE(file()["patients"]["S1"]["custom_values"].contains("MCH_CALC"));
  EXPECT_EQ((*app->current_sessions().peek("S2"))["rows"].size(), 1u);
}

TEST_F(EditorOps, ACellEditIsSavedForItsRowAndAFailedWriteIsReturned) {
  app->prepare_patient_card("S1");
  // An empty optional means there was no such row or patient; a failed write gives a filled one
  // that holds false.
  EXPECT_FALSE(app->commit_cell_edit("S1", "PLT#0", "value", "1"));
  EXPECT_FALSE(app->commit_cell_edit("nobody", "HGB#0", "value", "1"));
  const auto saved = app->commit_cell_edit("S1", "HGB#0", "value", " 13.5 ");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  EXPECT_EQ(file()["patients"]["S1"]["result_overrides"]["HGB#0"]["value"], "13.5");
  EXPECT_EQ(row("S1", 0)["value"], "13.5");
  // S2 has the same test, yet keeps 140: a correction is stored under its own patient.
  EXPECT_EQ(row("S2", 0)["value"], "140");
  // After a restart the correction is laid over the row again.
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  // The row comes back with the raw 140, so the 13.5 below can only come from the file.
  AppTestAccess::sessions(*app).emplace(
      "S1", ojson{{"key", "S1"}, {"rows", ojson::array({ojson{{"test_code", "HGB"}, {"value", "140"}}})}});
  app->prepare_patient_card("S1");
  EXPECT_EQ(row("S1", 0)["value"], "13.5");

  std::filesystem::remove(dir.workspace_file());
  // A directory standing at the file's path makes the write fail, and "held" inside keeps it from
  // being empty and so replaceable. The file has to go first, or the directory could not be
  // created.
  std::filesystem::create_directories(dir.workspace_file() / "held");
  const auto failed = app->commit_cell_edit("S1", "HGB#0", "unit", "g/dL");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(row("S1", 0)["unit"], "g/dL");  // in memory
}

TEST_F(EditorOps, EveryListRebuildRefreshesTheOpenRegistryAReceivedResultsToo) {
  registry::RegistryModel model;
  int refreshes = 0;
  app->registry_refresh = [&] {
    ++refreshes;
    app->refresh_registry(model, std::nullopt);
  };
  app->rebuild_result_tree();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(model.counters().total, 2u);
  // A failing refresh is left behind; the rebuild goes on.
  app->registry_refresh = [&] {
    ++refreshes;
    throw std::runtime_error("gone");
  };
  app->rebuild_result_tree();
  // Counted before the throw, so 2 proves that the hook ran and its exception did not leave the
  // rebuild.
  EXPECT_EQ(refreshes, 2);
  app->registry_refresh = [&] {
    ++refreshes;
    app->refresh_registry(model, std::nullopt);
  };
  ResultItem it = hl7_result_item("S3", "WBC", "5.1");
  it.timestamp = "2026-01-11 08:00:00";
  app->ui_queue().put(result_event(ojson(it)));
  sched.advance(3000);
  // A lower bound, as the timers may rebuild the list more than once within the 3000 ms.
  EXPECT_GE(refreshes, 3);
  ASSERT_EQ(model.counters().total, 3u);
  // S3 is stamped a day after the seeded sessions, so it comes first.
  EXPECT_EQ(model.rows().front().key, "S3");
  EXPECT_EQ(model.selected_key(), "S3");
}
