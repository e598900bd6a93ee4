// The new patient dialog's save without a window: refusals, the pending session and its record,
// a save again after a failed workspace write, and the order of a save with sending.
#include <gtest/gtest.h>

#include <filesystem>

#include "app_fixture.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "tz_guard.hpp"
#include "ui_model/new_patient.hpp"
#include "link/worklist_store.hpp"

using namespace vx;

namespace {

// The background tasks go to `held`, which no test here runs, so a test can count what a save has
// queued. `created` lives as long as the fixture because a later save reads what an earlier failed
// one left in it.
struct NewPatient : ::testing::Test, test::AppSeams {
  test::HeldTasks held;
  std::unique_ptr<VexalLISApp> app;
  std::string created;  // the dialog's memory between saves

  void SetUp() override {
    set_log_echo(false);
    dir.create();
    AppDeps d = deps();
    d.background = &held;
    app = std::make_unique<VexalLISApp>(d);
  }
  // new_patient_form gives the sample id to patient_id too, so a test that wants the two to differ
  // sets patient_id afterwards.
  NewPatientForm form(const std::string& name, const std::string& sample) {
    NewPatientForm f = new_patient_form(sample, "CBC");
    f.patient_name = name;
    return f;
  }
  VexalLISApp::NewPatientSave save(const NewPatientForm& f, bool send = false) {
    return app->save_new_patient(f, send, created);
  }
  // The notes are compared with the Uzbek catalog, so the refusal tests hold only while the
  // application runs in that language.
  std::string text(const char* key) { return tr(CatalogId::control_center, Lang::uz, key); }
  WorklistStore& store() { return worklist_store(dir.worklist_file()); }
};

using Outcome = VexalLISApp::NewPatientSave::Outcome;

}  // namespace

TEST_F(NewPatient, TheOrderKeyIsLisAndSeventeenDigitsOfTheLocalTimeWithMillisecondsTruncated) {
  TzGuard tz(kPlusFive);
  // The 7,999,999 microseconds are 7.999999 s. Cut to milliseconds they end the key in 07999;
  // rounding would carry into the next second and give 08000.
  clock.set_wall(std::chrono::system_clock::from_time_t(1767225600) + std::chrono::microseconds(7'999'999));
  // 2026-01-01 00:00:07.999999 UTC is 05:00:07 at UTC+5.
  EXPECT_EQ(app->new_order_key(), "LIS20260101050007999");
  const NewPatientForm f = new_patient_form(app->new_order_key(), "");
  EXPECT_EQ(f.sample_id, f.patient_id);
  EXPECT_EQ(f.test_code, "CBC");
}

TEST_F(NewPatient, AMissingNameOrSampleIdIsRefusedWithTheNoteAndCreatesNothing) {
  // Three spaces are no name: the check looks at the trimmed text. The sample id is good here, so
  // the name alone causes the refusal.
  const auto out = save(form("   ", "S1"));
  EXPECT_EQ(out.outcome, Outcome::refused);
  EXPECT_EQ(out.note, text("required"));
  EXPECT_FALSE(app->current_sessions().contains("S1"));
  // The refusal comes before the workspace is written, so not even an empty file is left behind.
  EXPECT_FALSE(std::filesystem::exists(dir.workspace_file()));
}

TEST_F(NewPatient, ASavedPatientIsAPendingSessionWithItsDetailsInTheWorkspace) {
  // The blanks around both values must be gone in the session and in the record, or " S1 " and
  // "S1" would be two keys.
  NewPatientForm f = form(" Ali Valiyev ", " S1 ");
  f.patient_id = "  ";
  f.birth_date = "15.04.1990";
  f.phone = "+998 90 123 45 67";
  f.doctor = "Dr. K";
  f.set_gender_mark("male", true);
  const auto out = save(f);
  ASSERT_EQ(out.outcome, Outcome::saved);
  EXPECT_EQ(out.key, "S1");
  const ojson& s = *app->current_sessions().peek("S1");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  // The vector compares positions as well as names, so a session field that is added, dropped or
  // moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "sample_id", "patient_id", "patient_name", "birth_date", "gender",
                                            "phone", "doctor", "last_timestamp", "created_at", "rows", "params",
                                            "attachments", "pending_order"}));
  EXPECT_EQ(s["patient_id"], "S1");  // cleared: the sample id
  EXPECT_EQ(s["patient_name"], "Ali Valiyev");
  EXPECT_EQ(s["gender"], "male");
  EXPECT_EQ(s["pending_order"], true);
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  // The workspace record holds the personal details alone; the ids, the rows and the pending mark
  // stay in the session.
  EXPECT_EQ(file["patients"]["S1"]["fields"], (ojson{{"patient_name", "Ali Valiyev"},
                                                     {"birth_date", "15.04.1990"},
                                                     {"gender", "male"},
                                                     {"phone", "+998 90 123 45 67"},
                                                     {"doctor", "Dr. K"}}));
  EXPECT_FALSE(store().has_order("S1"));  // saved without sending: no order
}

TEST_F(NewPatient, ASampleIdOfASessionOrAStoredOrderIsRefused) {
  // A save that succeeds leaves `created` empty, so the next save of X is a second patient and not
  // a repeat of this one.
  ASSERT_EQ(save(form("Ali", "X")).outcome, Outcome::saved);
  // Y is put straight into the worklist and has no session, which shows that the stored orders are
  // searched as well as the sessions.
  store().update([](ojson& s) {
    s["items"]["Y"] = ojson{{"sample_id", "Y"}, {"patient_name", "Vali"}};
    return true;
  });
  for (const char* taken : {"X", " X ", "Y"}) {
    const auto out = save(form("Other", taken));
    EXPECT_EQ(out.outcome, Outcome::refused) << taken;
    EXPECT_EQ(out.note, text("sample_taken")) << taken;
  }
  // A taken id is refused, not passed round with a suffix: X must not give a second session named
  // X-2.
  EXPECT_FALSE(app->current_sessions().contains("X-2"));
  EXPECT_FALSE(app->current_sessions().contains("Y"));
  EXPECT_EQ((*app->current_sessions().peek("X"))["patient_name"], "Ali");
}

TEST_F(NewPatient, ASaveAgainAfterAFailedWorkspaceWriteTakesTheSessionAlreadyMade) {
  // A folder that is not empty where the workspace file goes: the write fails.
  std::filesystem::create_directories(dir.workspace_file() / "held");
  auto out = save(form("Ali", "S1"));
  EXPECT_EQ(out.outcome, Outcome::failed);
  EXPECT_FALSE(out.note.empty());
  // This is what lets the next save tell its own unfinished session from a sample id taken by
  // somebody else; without it the repeat would be refused as taken.
  EXPECT_EQ(created, "S1");
  EXPECT_TRUE(app->current_sessions().contains("S1"));

  std::filesystem::remove_all(dir.workspace_file());
  // The name is changed between the two saves to show that the repeat updates the session with the
  // new details and does not merely write the old ones.
  NewPatientForm again = form("Ali Valiyev", "S1");
  out = save(again);
  EXPECT_EQ(out.outcome, Outcome::saved);
  EXPECT_EQ(out.key, "S1");
  EXPECT_FALSE(app->current_sessions().contains("S1-2"));
  EXPECT_EQ((*app->current_sessions().peek("S1"))["patient_name"], "Ali Valiyev");
  // Cleared on success, so the next patient entered starts afresh.
  EXPECT_TRUE(created.empty());
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  EXPECT_EQ(file["patients"]["S1"]["fields"]["patient_name"], "Ali Valiyev");
}

TEST_F(NewPatient, AFailedSaveThenAnotherSampleIdDropsTheSessionMadeForTheFirst) {
  std::filesystem::create_directories(dir.workspace_file() / "held");
  ASSERT_EQ(save(form("Ali", "S1")).outcome, Outcome::failed);
  std::filesystem::remove_all(dir.workspace_file());
  // `created` still says S1 while the form says S7. The S1 session has to go, or a patient who was
  // never stored would stay in the list beside the real one.
  ASSERT_EQ(save(form("Ali", "S7")).outcome, Outcome::saved);
  EXPECT_FALSE(app->current_sessions().contains("S1"));
  EXPECT_TRUE(app->current_sessions().contains("S7"));
}

TEST_F(NewPatient, SaveAndSendQueuesThePendingOrderWithCbcForAnEmptyTestCode) {
  NewPatientForm f = form("Ali", "S1");
  f.test_code = " ";
  f.set_gender_mark("female", true);
  // Counted just before the save, because the application's start may have queued tasks of its own
  // and they are still held.
  const std::size_t tasks = held.tasks.size();
  ASSERT_EQ(save(f, true).outcome, Outcome::saved);
  const auto order = store().lookup("S1");
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)["test_code"], "CBC");
  // The push has only been queued, so the order is still as the save stored it.
  EXPECT_EQ((*order)["status"], "pending");
  EXPECT_EQ((*order)["patient_name"], "Ali");
  EXPECT_EQ((*order)["gender"], "female");
  EXPECT_EQ(held.tasks.size(), tasks + 1);  // the push, on its worker
}
