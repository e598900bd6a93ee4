// The patient card's save without a window: the record, the session, the file, and a failed write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/log.hpp"

using namespace vx;

namespace {
struct CardSave : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  void SetUp() override {
    set_log_echo(false);
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
    AppTestAccess::sessions(*app).emplace("S1",
                                          ojson{{"key", "S1"},
                                                {"sample_id", "S1"},
                                                {"patient_name", "Old"},
                                                {"last_timestamp", "t"},
                                                {"rows", ojson::array({ojson{{"test_code", "WBC"}, {"value", "5"}}})}});
  }
  const ojson fields = {{"patient_name", "Aliyev Anvar"},
                        {"birth_date", "07.05.1990"},
                        {"phone", "+998901234567"},
                        {"instagram", "anvar"},
                        {"address", ""},
                        {"doctor", "Dr. K"},
                        {"gender", "male"},
                        {"status", ""},
                        {"comment", "note"}};
};
}  // namespace

TEST_F(CardSave, TheFieldsGoIntoTheRecordTheSessionAndTheFile) {
  ASSERT_NE(app->prepare_patient_card("S1"), nullptr);
  EXPECT_EQ(app->prepare_patient_card("nobody"), nullptr);
  EXPECT_TRUE(app->save_patient_card("S1", fields));
  const ojson& s = *app->current_sessions().peek("S1");
  EXPECT_EQ(s["patient_name"], "Aliyev Anvar");
  EXPECT_EQ(s["phone"], "+998901234567");
  EXPECT_EQ(s["gender"], "male");
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  EXPECT_EQ(file["patients"]["S1"]["fields"], fields);
  // Its edits survive a restart: a new application reads them from the file.
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_EQ(app->patient_workspace().data()["patients"]["S1"]["fields"]["patient_name"], "Aliyev Anvar");
}

TEST_F(CardSave, AFailedWriteIsReturnedAndTheFileKeepsWhatItHad) {
  std::filesystem::create_directories(dir.workspace_file() / "held");
  EXPECT_FALSE(app->save_patient_card("S1", fields));
  EXPECT_EQ((*app->current_sessions().peek("S1"))["patient_name"], "Aliyev Anvar");  // in memory
  EXPECT_TRUE(std::filesystem::is_directory(dir.workspace_file()));
}

// Two windows opened on one patient before either saved: each save writes what its own window
// changed over the record as it stands now, so neither undoes the other, whichever saves first.
TEST_F(CardSave, TwoWindowsOnOnePatientKeepEachOthersEdits) {
  ASSERT_TRUE(app->save_patient_card("S1", fields));
  const ojson opened = fields;  // what both windows show when they open
  PatientFieldsEdit card{opened, opened, {"doctor"}};
  card.fields["doctor"] = "Dr. New";
  PatientFieldsEdit editor{opened, opened, {"status"}};
  editor.fields["status"] = "ready";
  for (const bool card_first : {true, false}) {
    SCOPED_TRACE(card_first ? "card first" : "editor first");
    ASSERT_TRUE(app->save_patient_card("S1", fields));
    EXPECT_TRUE(app->save_patient_card("S1", card_first ? card : editor));
    EXPECT_TRUE(app->save_patient_card("S1", card_first ? editor : card));
    const ojson f = ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"];
    EXPECT_EQ(f["doctor"], "Dr. New");
    EXPECT_EQ(f["status"], "ready");
    EXPECT_EQ(f["patient_name"], "Aliyev Anvar");
    EXPECT_EQ((*app->current_sessions().peek("S1"))["status"], "ready");
  }
}

// A field the user left alone is written in the window's own form (a normalised date) only while
// nobody else changed it; a field nobody touched never reaches a record that lacked it.
TEST_F(CardSave, AnUntouchedFieldIsWrittenOnlyInItsOwnFormOfAnUnchangedValue) {
  AppTestAccess::sessions(*app).find("S1")->operator[]("birth_date") = "1990-05-07";
  const ojson opened = {{"patient_name", "Old"}, {"birth_date", "1990-05-07"}, {"status", ""}};
  PatientFieldsEdit edit{{{"patient_name", "Old"}, {"birth_date", "07.05.1990"}, {"status", ""}}, opened, {}};
  EXPECT_TRUE(app->save_patient_card("S1", edit));
  ojson f = ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"];
  EXPECT_EQ(f, (ojson{{"birth_date", "07.05.1990"}}));
  // Another window stored a new date meanwhile: the untouched old one in a new form stays out.
  ASSERT_TRUE(app->save_patient_card("S1", ojson{{"birth_date", "01.01.1991"}}));
  EXPECT_TRUE(app->save_patient_card("S1", edit));
  f = ojson::parse(std::ifstream(dir.workspace_file()))["patients"]["S1"]["fields"];
  EXPECT_EQ(f["birth_date"], "01.01.1991");
}

// A patient deleted while a window was open: its saves write nothing and leave no record under
// the trashed key.
TEST_F(CardSave, APatientDeletedMeanwhileGetsNoRecord) {
  ASSERT_EQ(app->delete_patients({"S1"}), 1u);
  const SaveOutcome outcomes[] = {app->save_patient_card("S1", fields), app->hide_rows("S1", {"WBC#0"}),
                                  app->restore_rows("S1")};
  for (const SaveOutcome& o : outcomes) {
    EXPECT_TRUE(o.gone);
    EXPECT_FALSE(o.saved);
  }
  EXPECT_FALSE(app->commit_cell_edit("S1", "WBC#0", "value", "9").has_value());
  EXPECT_EQ(app->patient_workspace().data()["patients"].count("S1"), 0u);
  const ojson file = ojson::parse(std::ifstream(dir.workspace_file()));
  EXPECT_FALSE(file["patients"].contains("S1"));
  EXPECT_TRUE(file["trash"].contains("S1"));
}

// A delete whose workspace write failed says so: out of the list now, but back after a restart.
TEST_F(CardSave, ADeleteWhoseWriteFailedIsReportedAsNotSaved) {
  std::filesystem::create_directories(dir.workspace_file() / "held");
  SaveOutcome saved;
  EXPECT_EQ(app->delete_patients({"S1"}, &saved), 1u);
  EXPECT_FALSE(saved.saved);
  std::filesystem::remove_all(dir.workspace_file());
  AppTestAccess::sessions(*app).emplace("S2", ojson{{"key", "S2"}, {"sample_id", "S2"}, {"rows", ojson::array()}});
  EXPECT_EQ(app->delete_patients({"S2"}, &saved), 1u);
  EXPECT_TRUE(saved.saved);
}
