// Loading the demo patients: the sessions once per key, the definitions and notes, the messages.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/log.hpp"
#include "patients/workspace_apply.hpp"

using namespace vx;

namespace {
struct Demo : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  void SetUp() override {
    set_log_echo(false);
    dir.create();
    app = std::make_unique<VexalLISApp>(deps());
  }
  const ojson* row_of(const ojson& session, const std::string& code) {
    for (const ojson& r : session["rows"])
      if (r.value("test_code", "") == code) return &r;
    return nullptr;
  }
};
}  // namespace

TEST_F(Demo, LoadingTwiceAddsNothingTheSecondTimeAndALaterDayAddsTen) {
  EXPECT_EQ(app->load_demo_patients(), 10);
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "10 ta demo bemor ro\u2018yxatga qo\u2018shildi.");
  EXPECT_EQ(app->load_demo_patients(), 0);
  EXPECT_EQ(messages.last().text, "Demo bemorlar allaqachon ro\u2018yxatda mavjud.");
  EXPECT_EQ(app->current_sessions().size(), 10u);
  clock.advance_ms(std::int64_t{3} * 24 * 3600 * 1000);
  EXPECT_EQ(app->load_demo_patients(nullptr, false), 10);
  EXPECT_EQ(app->current_sessions().size(), 20u);
  EXPECT_EQ(messages.boxes.size(), 2u);  // without notify, no box
}

TEST_F(Demo, TheIndexRowAndTheNoteLandOnTheDemoPatients) {
  app->load_demo_patients(nullptr, false);
  const ojson* first = nullptr;
  for (const auto& entry : app->current_sessions())
    if (!first && entry.key.size() > 3 && entry.key.substr(entry.key.size() - 3) == "-01") first = &entry.session;
  ASSERT_NE(first, nullptr);
  const ojson* index = row_of(*first, "HGB_RBC_INDEX");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ((*index)["value"], "29.37");  // 121 / 4.12
  const ojson* note = row_of(*first, "LAB_NOTE");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ((*note)["value"], "Demo: tekshirildi");
}

TEST_F(Demo, AUsersDefinitionStaysAndTheWorkspaceOutlivesTheSessions) {
  ojson& defs = AppTestAccess::workspace(*app).data()["definitions"];
  defs["HGB_RBC_INDEX"] = ojson{{"code", "HGB_RBC_INDEX"}, {"name", "Mine"}, {"mode", "formula"},
                                {"formula", "{HGB} * 2"}, {"decimals", 0}, {"enabled", true}};
  app->load_demo_patients(nullptr, false);
  EXPECT_EQ(app->patient_workspace().data()["definitions"]["HGB_RBC_INDEX"]["name"], "Mine");
  EXPECT_TRUE(app->patient_workspace().data()["definitions"].contains("LAB_NOTE"));
  // After a restart the sessions are gone; the records and the definitions are in the file.
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_EQ(app->current_sessions().size(), 0u);
  const ojson& ws = app->patient_workspace().data();
  EXPECT_TRUE(ws["definitions"].contains("LAB_NOTE"));
  EXPECT_EQ(ws["patients"].size(), 10u);
}
