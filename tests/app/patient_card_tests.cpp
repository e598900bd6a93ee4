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
    AppTestAccess::sessions(*app).emplace(
        "S1", ojson{{"key", "S1"}, {"sample_id", "S1"}, {"patient_name", "Old"}, {"last_timestamp", "t"},
                    {"rows", ojson::array({ojson{{"test_code", "WBC"}, {"value", "5"}}})}});
  }
  const ojson fields = {{"patient_name", "Aliyev Anvar"}, {"birth_date", "07.05.1990"}, {"phone", "+998901234567"},
                        {"instagram", "anvar"},          {"address", ""},            {"doctor", "Dr. K"},
                        {"gender", "male"},             {"status", ""},             {"comment", "note"}};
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
