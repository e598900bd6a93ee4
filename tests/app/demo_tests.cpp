// Loading the demo patients: the sessions once per key, the definitions and notes, the messages.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "patients/demo.hpp"
#include "patients/web_client.hpp"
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
                                {"formula", "{HGB} * 2"},  {"decimals", 0},  {"enabled", true}};
  app->load_demo_patients(nullptr, false);
  EXPECT_EQ(app->patient_workspace().data()["definitions"]["HGB_RBC_INDEX"]["name"], "Mine");
  EXPECT_FALSE(app->patient_workspace().data()["definitions"].contains("LAB_NOTE"));
  // The user's definition is the one the demo patients show.
  for (const auto& entry : app->current_sessions()) {
    const ojson* index = row_of(entry.session, "HGB_RBC_INDEX");
    ASSERT_NE(index, nullptr) << entry.key;
    EXPECT_EQ((*index)["test_name"], "Mine");
  }
  // After a restart the sessions are gone; their records and the user's definition are in the file.
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_EQ(app->current_sessions().size(), 0u);
  const ojson& ws = app->patient_workspace().data();
  EXPECT_EQ(ws["definitions"].size(), 1u);
  EXPECT_EQ(ws["definitions"]["HGB_RBC_INDEX"]["name"], "Mine");
  EXPECT_EQ(ws["patients"].size(), 10u);
}

// F6 beside a real patient: the demo's index and note are rows of the demo patients alone. The real
// patient's rows, parameters, printed report and web record hold neither, at its next result and
// after a restart, when the demo patients are gone.
TEST_F(Demo, TheDemoDefinitionsNeverReachARealPatient) {
  auto receive = [&](const char* code, const char* value) {
    app->add_result(ojson(hl7_result_item("S1", code, value)));
  };
  auto check_real = [&](const char* when) {
    SCOPED_TRACE(when);
    const ojson& s1 = *app->current_sessions().peek("S1");
    for (const char* code : {"HGB_RBC_INDEX", "LAB_NOTE"}) EXPECT_EQ(row_of(s1, code), nullptr) << code;
    for (const char* name : {"HGB / RBC indeksi", "Laboratoriya izohi"}) {
      EXPECT_FALSE(s1["params"].contains(name)) << name;
      const std::string html = app->build_print_html({"S1"});
      EXPECT_EQ(html.find(name), std::string::npos) << name;
      EXPECT_EQ(json_body(session_sync_body(s1, "en", html)).find(name), std::string::npos) << name;
    }
    EXPECT_NE(row_of(s1, "RBC"), nullptr);
  };
  receive("HGB", "130");
  app->load_demo_patients(nullptr, false);
  receive("RBC", "4.5");
  check_real("the next result");
  const ojson& ws = app->patient_workspace().data();
  EXPECT_TRUE(!ws.contains("definitions") || ws["definitions"].empty());
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  receive("HGB", "130");
  receive("RBC", "4.5");
  check_real("after a restart");
}

// A workspace that an earlier loading left the two definitions in, as it stored them: they go at
// the next start. One the laboratory changed since is its own and stays.
TEST_F(Demo, DefinitionsAnEarlierLoadingStoredGoAtStartUnlessChanged) {
  ojson ws = {{"version", 1}, {"patients", ojson::object()}, {"definitions", ojson::object()}};
  for (auto& [code, def] : demo_definitions()) ws["definitions"][code] = def;
  write_json_atomic(dir.workspace_file(), ws);
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  EXPECT_TRUE(app->patient_workspace().data()["definitions"].empty());

  ws["definitions"]["LAB_NOTE"]["reference"] = "ok";
  write_json_atomic(dir.workspace_file(), ws);
  app.reset();
  app = std::make_unique<VexalLISApp>(deps());
  const ojson& defs = app->patient_workspace().data()["definitions"];
  EXPECT_FALSE(defs.contains("HGB_RBC_INDEX"));
  ASSERT_TRUE(defs.contains("LAB_NOTE"));
  EXPECT_EQ(defs["LAB_NOTE"]["reference"], "ok");
}
