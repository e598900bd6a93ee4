// The start-up replay of the results history: which lines make the sessions, what the replay
// leaves out of the intake, and the workspace's corrections landing on the rows they were made on.
#include <gtest/gtest.h>

#include <fstream>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "link/result_files.hpp"
#include "link/worklist_store.hpp"

using namespace vx;

namespace {

std::string line(const std::string& sample, const std::string& code, const std::string& value) {
  std::string out;
  append_jsonl_line(out, hl7_result_item(sample, code, value));
  return out;
}

struct HistoryReplay : ::testing::Test, test::AppSeams {
  std::unique_ptr<VexalLISApp> app;
  void SetUp() override {
    set_log_echo(false);
    dir.create();
  }
  void history(const std::string& text) { std::ofstream(dir.results_jsonl(), std::ios::binary) << text; }
  VexalLISApp& start() {
    app = std::make_unique<VexalLISApp>(deps());
    return *app;
  }
  const ojson* session(const std::string& key) { return app->current_sessions().peek(key); }
  std::string log_text() { return AppTestAccess::log(*app).text(); }
};

}  // namespace

TEST_F(HistoryReplay, SessionsOfTheNewestLinesComeBackWholeAndOthersNot) {
  // 1,200 lines, the smallest window of 1,000: GONE appears only before it, S1 both before and in it.
  std::string text = line("GONE", "WBC", "1") + line("S1", "WBC", "1");
  for (int i = 0; i < 1196; ++i) text += line("F" + std::to_string(i % 50), "WBC", std::to_string(i));
  text += line("S1", "WBC", "2") + line("S1", "WBC", "3");
  history(text);
  start().load_history(10);  // below 1,000 counts as 1,000
  EXPECT_EQ(session("GONE"), nullptr);
  ASSERT_NE(session("S1"), nullptr);
  const ojson& rows = (*session("S1"))["rows"];
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[static_cast<std::size_t>(i)]["value"], std::to_string(i + 1));
  // Every filler session has lines in the window, so all their older lines come too: all but GONE's.
  EXPECT_EQ(app->link_status().result_count, 1199);
  EXPECT_NE(log_text().find("Tarixdan 1199 ta natija yuklandi.\n"), std::string::npos) << log_text();
}

TEST_F(HistoryReplay, SampleIdsUsedAgainEveryDayBringBackAtMostAsManyEarlierLines) {
  // Ten sample ids over 5,000 lines: the newest 1,000 name all ten, and 1,000 earlier lines come
  // with them, the newest ones.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += line("S" + std::to_string(i % 10), "T" + std::to_string(i), std::to_string(i));
  history(text);
  start().load_history(1000);
  EXPECT_EQ(app->link_status().result_count, 2000);
  ASSERT_EQ(app->current_sessions().size(), 10u);
  const ojson& rows = (*session("S3"))["rows"];
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front()["value"], "3003");
  EXPECT_EQ(rows.back()["value"], "4993");
  EXPECT_NE(log_text().find("Tarixdan 2000 ta natija yuklandi.\n"), std::string::npos) << log_text();
}

TEST_F(HistoryReplay, CorrectionsAndHiddenRowsLandOnTheRowsTheyWereMadeOn) {
  // The patient's first WBC line lies before the newest 1,000 lines.
  std::string text = line("S1", "WBC", "1");
  for (int i = 0; i < 999; ++i) text += line("F", "HGB", std::to_string(i));
  text += line("S1", "WBC", "2") + line("S1", "WBC", "3");
  history(text);
  write_json_atomic(dir.workspace_file(), ojson{{"patients",
                                                 {{"S1",
                                                   {{"fields", {{"patient_name", "Ali Valiyev"}}},
                                                    {"result_overrides", {{"WBC#2", {{"value", "3.3"}}}}},
                                                    {"custom_values", ojson::object()},
                                                    {"hidden_rows", {"WBC#0"}}}}}}});
  start().load_history();
  const ojson& s = *session("S1");
  ASSERT_EQ(s["rows"].size(), 3u);
  EXPECT_EQ(s["rows"][0]["_v65_uid"], "WBC#0");
  EXPECT_EQ(s["rows"][0]["value"], "1");
  EXPECT_EQ(s["rows"][2]["_v65_uid"], "WBC#2");
  EXPECT_EQ(s["rows"][2]["value"], "3.3");
  EXPECT_EQ(s["patient_name"], "Ali Valiyev");
  auto visible = app->visible_rows("S1");
  ASSERT_TRUE(visible);
  // The newest run is what the views show: WBC#2, with its correction.
  ASSERT_EQ(visible->size(), 1u);
  EXPECT_EQ((*(*visible)[0])["value"], "3.3");
  EXPECT_EQ((*(*visible)[0])["_v65_uid"], "WBC#2");

  // A new result for the replayed sample joins its session and takes the next id.
  app->add_result(ojson(hl7_result_item("S1", "WBC", "4")));
  ASSERT_EQ((*session("S1"))["rows"].size(), 4u);
  EXPECT_EQ((*session("S1"))["rows"][3]["_v65_uid"], "WBC#3");
}

TEST_F(HistoryReplay, BadLinesAreSkippedAndNotCounted) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t sessions;
    std::string log;  // "" : no log line
  };
  const std::string good = line("S1", "WBC", "5");
  const Case cases[] = {
      {"empty lines only", "\n\n\n", 0, ""},
      {"arrays only", "[1, 2]\n[" + good.substr(0, good.size() - 1) + "]\n", 0, ""},
      {"damaged and scalar lines", "{\"sample_id\": \n42\n\"text\"\nnull\n" + good, 1,
       "Tarixdan 1 ta natija yuklandi.\n"},
      {"three good lines", good + line("S2", "WBC", "6") + line("S1", "RBC", "4"), 2,
       "Tarixdan 3 ta natija yuklandi.\n"},
      {"invalid UTF-8 dropped",
       "{\"sample_id\": \"S\xff"
       "9\", \"test_code\": \"WBC\"}\n",
       1, "Tarixdan 1 ta natija yuklandi.\n"},
  };
  for (const Case& c : cases) {
    history(c.text);
    start().load_history();
    EXPECT_EQ(app->current_sessions().size(), c.sessions) << c.what;
    EXPECT_EQ(log_text(), c.log) << c.what;
    if (std::string(c.what) == "invalid UTF-8 dropped") {
      EXPECT_NE(session("S9"), nullptr);
    }
    app.reset();
  }
}

TEST_F(HistoryReplay, InterleavedSamplesKeepTheirOrderAndTimes) {
  std::string a1, a2, b1;
  {
    ResultItem it = hl7_result_item("A", "WBC", "1");
    it.timestamp = "2026-01-01 08:00:00";
    append_jsonl_line(a1, it);
    it = hl7_result_item("B", "WBC", "2");
    it.timestamp = "2026-01-01 08:30:00";
    append_jsonl_line(b1, it);
    it = hl7_result_item("A", "RBC", "3");
    it.timestamp = "2026-01-01 09:00:00";
    append_jsonl_line(a2, it);
  }
  history(a1 + b1 + a2);
  start().load_history();
  const ojson& a = *session("A");
  EXPECT_EQ(a["timestamp"], "2026-01-01 08:00:00");
  EXPECT_EQ(a["last_timestamp"], "2026-01-01 09:00:00");
  ASSERT_EQ(a["rows"].size(), 2u);
  EXPECT_EQ(a["rows"][0]["value"], "1");
  EXPECT_EQ(a["rows"][1]["value"], "3");
  EXPECT_EQ((*session("B"))["rows"].size(), 1u);
}

TEST_F(HistoryReplay, TheReplayLeavesTheOuterIntakeStepsOut) {
  history(line("S1", "WBC", "5") + line("S1", "RBC", "4") + line("S2", "WBC", "6"));
  // An order for the sample, and the patient deleted earlier.
  app = nullptr;
  WorklistStore& store = worklist_store(dir.worklist_file());
  store.update([](ojson& s) {
    s["items"]["S1"] = {{"sample_id", "S1"}, {"status", "pending"}, {"next_retry", 0}};
    return true;
  });
  write_json_atomic(dir.workspace_file(), ojson{{"deleted_keys", {"S2"}}});
  start();
  const long long rebuilds = app->list_rebuilds();
  app->load_history();
  EXPECT_EQ(app->list_rebuilds(), rebuilds + 1);  // once, at the end
  EXPECT_EQ(store.lookup("S1").value()["status"], "pending");
  // The deleted patient stays deleted (its session goes at the window build).
  const ojson& deleted = app->patient_workspace().data()["deleted_keys"];
  EXPECT_NE(std::find(deleted.begin(), deleted.end(), ojson("S2")), deleted.end());
  sched.advance(2000);
  EXPECT_EQ(beeper.beeps, 0);
  EXPECT_EQ(app->selected_patient_key(), "");
  // A second call does nothing: the replay runs once.
  const long long count = app->link_status().result_count;
  app->load_history();
  EXPECT_EQ(app->link_status().result_count, count);
}

// A patient deleted under a key without ids, and one deleted with a stored order, stay deleted
// at every later start: the history and the order bring neither back.
TEST_F(HistoryReplay, DeletedPatientsStayDeletedAcrossRestarts) {
  std::string text;
  for (const char* code : {"WBC", "RBC"}) {
    ResultItem it = hl7_result_item("", code, "5");  // no sample id, patient id or control id
    it.timestamp = "2026-01-01 09:30:15";
    append_jsonl_line(text, it);
  }
  text += line("KEEP", "WBC", "6") + line("ORD", "WBC", "7");
  history(text);
  worklist_store(dir.worklist_file()).update([](ojson& s) {
    s["items"]["ORD"] = {{"sample_id", "ORD"}, {"patient_name", "Ali"}, {"status", "sent"}};
    s["items"]["PEND"] = {{"sample_id", "PEND"}, {"patient_name", "Vali"}, {"status", "pending"}};
    return true;
  });
  // The window build's order: the replay, the drop of deleted patients, the stored orders.
  auto restart = [&] {
    app = nullptr;
    sched.clear();
    app = std::make_unique<VexalLISApp>(deps(), [](VexalLISApp& a) {
      a.load_history();
      a.drop_deleted_sessions();
      a.restore_pending_patients();
    });
  };
  const std::string no_ids = "10.0.0.5:7000-20260101_093015";
  restart();
  ASSERT_NE(session(no_ids), nullptr);
  EXPECT_EQ((*session(no_ids))["rows"].size(), 2u);  // one session for the message's lines
  ASSERT_NE(session("ORD"), nullptr);
  EXPECT_EQ(app->delete_patients({no_ids, "ORD", "PEND"}), 3u);

  ojson patients_after_first;
  for (int start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    restart();
    EXPECT_EQ(session(no_ids), nullptr);
    EXPECT_EQ(session("ORD"), nullptr);
    EXPECT_EQ(session("PEND"), nullptr);  // an order without results as well
    EXPECT_NE(session("KEEP"), nullptr);
    EXPECT_EQ(app->current_sessions().size(), 1u);
    const ojson& ws = app->patient_workspace().data();
    EXPECT_EQ(ws["deleted_keys"], (ojson::array({no_ids, "ORD", "PEND"})));
    // No record gathers per start.
    if (start == 2) patients_after_first = ws.value("patients", ojson::object());
    EXPECT_EQ(ws.value("patients", ojson::object()), patients_after_first);
  }
  // A new result of a deleted sample still brings its patient back, as it always did.
  app->add_result(ojson(hl7_result_item("ORD", "HGB", "130")));
  EXPECT_NE(session("ORD"), nullptr);
}

TEST_F(HistoryReplay, NothingToReplay) {
  start().load_history();  // no file
  EXPECT_TRUE(app->current_sessions().empty());
  EXPECT_EQ(log_text(), "");
  // Sessions already held: the replay leaves them alone.
  history(line("S1", "WBC", "5"));
  app = nullptr;
  start();
  AppTestAccess::sessions(*app).emplace("X", ojson{{"key", "X"}, {"rows", ojson::array()}});
  app->load_history();
  EXPECT_EQ(session("S1"), nullptr);
}
