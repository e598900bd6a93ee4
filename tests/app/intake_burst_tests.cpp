// The results of a queue pass run the steps over their sessions once per session at the pass's
// end. Replayed through both ways, a recorded stream must leave the same sessions, result columns,
// list and dashboard texts, files and signals as running every step after each result.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "intake/views.hpp"
#include "patients/profiles.hpp"
#include "ui_model/dashboard_model.hpp"
#include "ui_model/result_list.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

struct Configuration {
  const char* what;
  bool formulas;
  bool definitions;
  bool corrections;
};

ojson item(const std::string& sample, const std::string& code, const std::string& value) {
  ojson it = ojson(hl7_result_item(sample, code, value));
  it["raw_line"] = "OBX|1|NM|" + code + "||" + value;
  return it;
}

// Two analyzers' messages interleaved as the listener hands them over: samples of 12 to 20 lines,
// a re-sent sample, one long message with repeated codes, a technical line, an image, a switched-off
// parameter, a line with only a patient id and one with no id at all.
std::vector<ojson> recorded_stream(const fs::path& images) {
  const std::vector<std::string> codes = {"WBC", "NEU", "LYM", "MON", "EOS", "BAS", "RBC",
                                          "HGB", "HCT", "MCV", "MCH", "PLT", "MPV", "PCT"};
  std::vector<ojson> out;
  auto sample = [&](const std::string& id, int lines, int shift) {
    std::vector<ojson> m;
    for (int i = 0; i < lines; ++i) {
      const std::string& code = codes[static_cast<std::size_t>(i + shift) % codes.size()];
      m.push_back(item(id, code, std::to_string(3 + (i * 7 + shift) % 9) + "." + std::to_string(i % 10)));
    }
    return m;
  };
  std::vector<std::vector<ojson>> a, b;
  for (int s = 0; s < 6; ++s) a.push_back(sample("A" + std::to_string(s), 12 + s, s));
  for (int s = 0; s < 5; ++s) b.push_back(sample("B" + std::to_string(s), 14, 2 * s));
  b[1].push_back(item("B1", "MODE", "CBC+DIFF"));
  b[1].back()["test_name"] = "Mode";
  ojson image = item("B2", "WBC_HIST", "");
  image["attachment_path"] = (images / "B2-wbc.png").string();
  b[2].push_back(image);
  a[2].push_back(item("A2", "DIS", "1"));
  a[3].back()["birth_date"] = "1990-04-05";
  // Interleaved a line at a time, as two connections' lines reach the window's queue.
  for (std::size_t m = 0; m < std::max(a.size(), b.size()); ++m) {
    const std::size_t n = std::max(m < a.size() ? a[m].size() : 0, m < b.size() ? b[m].size() : 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (m < a.size() && i < a[m].size()) out.push_back(a[m][i]);
      if (m < b.size() && i < b[m].size()) out.push_back(b[m][i]);
    }
  }
  for (auto& it : sample("A1", 10, 3)) out.push_back(std::move(it));   // sent again
  for (auto& it : sample("L1", 700, 0)) out.push_back(std::move(it));  // one long message
  ojson by_patient = item("", "WBC", "5.5");
  by_patient["patient_id"] = "P-77";
  out.push_back(by_patient);
  ojson keyless = item("", "HGB", "140");
  keyless["message_control_id"] = "MSG-9";
  out.push_back(keyless);
  out.push_back(item("A4", "NEU", "2.2"));
  return out;
}

struct IntakeRun {
  test::AppSeams seams;
  std::unique_ptr<VexalLISApp> app;

  IntakeRun(const Configuration& setup, bool each_result_alone) {
    seams.dir.create();
    app = std::make_unique<VexalLISApp>(seams.deps());
    AppTestAccess::each_result_alone(*app) = each_result_alone;
    const std::string key = profile_key(AppTestAccess::vars(*app).analyzer_model);
    ojson profile = load_profile(seams.dir.profiles_file(), key);
    profile["parameters"]["DIS"] = {{"code", "DIS"}, {"name_uz", "Off"}, {"enabled", false}, {"order", 50}};
    profile["parameters"]["LYM"] = {{"code", "LYM"}, {"name_uz", "Lymphocytes"}, {"order", 2}};
    if (setup.formulas)
      profile["formulas"] = ojson::array({
          {{"code", "NLR"}, {"name_uz", "NLR"}, {"formula", "{NEU} / {LYM}"}, {"decimals", 2}},
          {{"code", "NEVER"}, {"formula", "{XYZ} * 2"}},  // its input never comes
          {{"code", "PLTX"}, {"name_uz", "PLT x2"}, {"formula", "{PLT} * 2"}, {"decimals", 1}},
      });
    save_profile(seams.dir.profiles_file(), key, profile);
    ojson& ws = AppTestAccess::workspace(*app).data();
    if (setup.definitions) {
      ws["definitions"]["HB_PER_RBC"] = {{"code", "HB_PER_RBC"},       {"name", "Hb/Er"}, {"mode", "formula"},
                                         {"formula", "{HGB} / {RBC}"}, {"decimals", 2},   {"enabled", true}};
      ws["definitions"]["NOTE"] = {{"code", "NOTE"}, {"name", "Izoh"}, {"mode", "manual"}, {"default_value", "-"}};
    }
    if (setup.corrections) {
      ojson& rec = patient_record(ws, "A1");
      rec["result_overrides"]["WBC#0"] = {{"test_name", "Leukocytes (fixed)"}, {"value", "6.0"}};
      rec["hidden_rows"] = ojson::array({"HGB#0"});
      patient_record(ws, "B3")["fields"]["patient_name"] = "Karimova Dilnoza";
    }
    std::ofstream(seams.dir.cards_file()) << R"({"B0": {"phone": "+998901234567", "doctor": "Karimov"}})";
  }

  void feed(const std::vector<ojson>& stream) {
    std::vector<UiEvent> events;
    for (const auto& it : stream) events.push_back(result_event(it));
    app->ui_queue().put_all(events);
    // The list's rows kept from pass to pass are the rows read afresh after each pass.
    ResultRowCache cache;
    auto same_rows = [&] {
      ResultListLayout layout;
      auto cols = refresh_result_columns(layout, app->param_columns(), Lang::uz);
      const std::vector<ResultListRow> fresh = build_result_rows(app->current_sessions(), cols, layout);
      const std::vector<const ResultListRow*>& kept = cache.build(app->current_sessions(), cols, layout);
      ASSERT_EQ(kept.size(), fresh.size());
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        EXPECT_EQ(kept[i]->key, fresh[i].key);
        EXPECT_EQ(kept[i]->values, fresh[i].values) << fresh[i].key;
      }
    };
    same_rows();
    while (!app->ui_queue().empty()) {
      seams.sched.advance(20);
      same_rows();
    }
    seams.sched.advance(3000);
    same_rows();
  }
};

void expect_same(VexalLISApp& each, VexalLISApp& burst, const Configuration& setup) {
  SCOPED_TRACE(setup.what);
  ASSERT_EQ(each.current_sessions().size(), burst.current_sessions().size());
  auto b = burst.current_sessions().begin();
  for (const auto& e : each.current_sessions()) {
    EXPECT_EQ(e.key, b->key);
    EXPECT_EQ(e.session.dump(1), b->session.dump(1)) << e.key;
    ++b;
  }
  EXPECT_EQ(each.param_columns(), burst.param_columns());
  EXPECT_EQ(each.link_status().result_count, burst.link_status().result_count);
  EXPECT_EQ(each.log_view().text(), burst.log_view().text());
  EXPECT_EQ(AppTestAccess::workspace(each).data().dump(), AppTestAccess::workspace(burst).data().dump());
  EXPECT_EQ(read_text(each.data_dir().profiles_file()), read_text(burst.data_dir().profiles_file()));
  EXPECT_EQ(each.selected_patient_key(), burst.selected_patient_key());

  for (Lang lang : {Lang::uz, Lang::ru, Lang::en}) {
    ResultListLayout la, lb;
    auto ca = refresh_result_columns(la, each.param_columns(), lang);
    auto cb = refresh_result_columns(lb, burst.param_columns(), lang);
    ASSERT_EQ(ca.size(), cb.size());
    for (std::size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(ca[i].heading, cb[i].heading);
    auto ra = build_result_rows(each.current_sessions(), ca, la);
    auto rb = build_result_rows(burst.current_sessions(), cb, lb);
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t i = 0; i < ra.size(); ++i) EXPECT_EQ(ra[i].values, rb[i].values) << ra[i].key;

    dashboard::DashboardModel da, db;
    each.refresh_dashboard(da, lang, false);
    burst.refresh_dashboard(db, lang, false);
    ASSERT_EQ(da.rows().size(), db.rows().size());
    for (std::size_t i = 0; i < da.rows().size(); ++i) {
      const auto &x = da.rows()[i], &y = db.rows()[i];
      EXPECT_EQ(std::tie(x.key, x.name, x.birth, x.phone, x.results, x.date, x.result_count, x.mark),
                std::tie(y.key, y.name, y.birth, y.phone, y.results, y.date, y.result_count, y.mark));
    }
  }
}

}  // namespace

TEST(IntakeBurst, AStreamLeavesWhatRunningEveryStepPerResultLeaves) {
  TempDir images;
  std::ofstream(images.path / "B2-wbc.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << "wbc";
  const std::vector<ojson> stream = recorded_stream(images.path);
  const Configuration setups[] = {
      {"profile only", false, false, false},
      {"profile formulas", true, false, false},
      {"workspace definitions", false, true, false},
      {"formulas and definitions", true, true, false},
      {"corrections and hidden rows", true, false, true},
  };
  for (const Configuration& setup : setups) {
    IntakeRun each(setup, true), burst(setup, false);
    each.feed(stream);
    burst.feed(stream);
    expect_same(*each.app, *burst.app, setup);
    EXPECT_EQ(each.seams.beeper.beeps, burst.seams.beeper.beeps) << setup.what;
    EXPECT_GT(burst.app->current_sessions().size(), 12u);
  }
}

// Rows of one code under two names (the profile's name changed between two messages): the formula
// reads the value the row order after each result would have put last.
TEST(IntakeBurst, AFormulaReadsTheValuesInTheOrderEachResultWouldHaveLeft) {
  const Configuration setup{"renamed parameter", true, false, false};
  IntakeRun each(setup, true), burst(setup, false);
  std::vector<ojson> first = {item("S1", "NEU", "4"), item("S1", "LYM", "2")};
  std::vector<ojson> second = {item("S1", "NEU", "9"), item("S1", "NEU", "6"), item("S1", "WBC", "7")};
  for (IntakeRun* r : {&each, &burst}) {
    r->feed(first);
    const std::string key = profile_key(AppTestAccess::vars(*r->app).analyzer_model);
    ojson profile = load_profile(r->seams.dir.profiles_file(), key);
    profile["parameters"]["NEU"]["name_uz"] = "Absolute neutrophils";  // sorts before "NEU"
    save_profile(r->seams.dir.profiles_file(), key, profile);
    r->feed(second);
  }
  expect_same(*each.app, *burst.app, setup);
  // The first row of the code keeps its name and sorts last of the three, yet the newest value
  // (NEU 6) is the one the formula reads.
  EXPECT_EQ(burst.app->current_sessions().peek("S1")->at("params").value("NLR", ""), "3.00");
}

// Passes that each add rows to sessions whose steps ran before: what the workspace or the profile
// changed between two passes reaches the sessions as running every step per result has it reach them.
TEST(IntakeBurst, ChangesBetweenPassesReachTheSessionsAsPerResult) {
  const Configuration setup{"passes over known rows", false, false, false};
  auto pass = [](const std::vector<std::pair<std::string, std::string>>& lines) {
    std::vector<ojson> out;
    for (const auto& [sample, code] : lines) out.push_back(item(sample, code, std::to_string(3 + code.size()) + ".5"));
    return out;
  };
  const std::vector<ojson> first = pass({{"S1", "WBC"}, {"S2", "WBC"}, {"S1", "NEU"}, {"S1", "HGB"}, {"S2", "PLT"}});
  // LYM sorts first; WBC comes again; MODE is a technical line.
  ojson mode = item("S1", "MODE", "CBC+DIFF");
  mode["test_name"] = "Mode";
  std::vector<ojson> second = pass({{"S1", "LYM"}, {"S2", "RBC"}, {"S1", "PLT"}, {"S1", "WBC"}, {"S2", "LYM"}});
  second.push_back(mode);
  const std::vector<ojson> third = pass({{"S1", "MCV"}, {"S2", "WBC"}, {"S1", "LYM"}, {"S2", "MCV"}});
  struct Between {
    const char* what;
    std::function<void(IntakeRun&)> change;
  };
  const Between cases[] = {
      {"nothing", [](IntakeRun&) {}},
      {"hidden rows set in the workspace",
       [](IntakeRun& r) {
         patient_record(AppTestAccess::workspace(*r.app).data(), "S1")["hidden_rows"] = ojson::array({"NEU#0"});
       }},
      {"rows hidden and restored",
       [](IntakeRun& r) {
         r.app->hide_rows("S2", {"WBC#0"});
         r.app->restore_rows("S2");
       }},
      {"a correction",
       [](IntakeRun& r) {
         patient_record(AppTestAccess::workspace(*r.app).data(), "S1")["result_overrides"]["HGB#0"] = {{"value", "99"}};
       }},
      {"a definition added",
       [](IntakeRun& r) {
         AppTestAccess::workspace(*r.app).data()["definitions"]["NOTE"] = {
             {"code", "NOTE"}, {"name", "Izoh"}, {"mode", "manual"}, {"default_value", "-"}};
       }},
      {"a definition removed",
       [](IntakeRun& r) {
         ojson& ws = AppTestAccess::workspace(*r.app).data();
         ws["definitions"]["NOTE"] = {{"code", "NOTE"}, {"name", "Izoh"}, {"mode", "manual"}, {"default_value", "-"}};
         r.app->hide_rows("S1", {});
         ws["definitions"] = ojson::object();
       }},
      {"patient details stored",
       [](IntakeRun& r) {
         patient_record(AppTestAccess::workspace(*r.app).data(), "S2")["fields"]["patient_name"] = "Karimova";
       }},
      {"a parameter renamed in the profile",
       [](IntakeRun& r) {
         const std::string key = profile_key(AppTestAccess::vars(*r.app).analyzer_model);
         ojson profile = load_profile(r.seams.dir.profiles_file(), key);
         profile["parameters"]["PLT"]["name_uz"] = "Platelets";
         save_profile(r.seams.dir.profiles_file(), key, profile);
       }},
      {"the profile laid over the sessions again",
       [](IntakeRun& r) {
         const std::string key = profile_key(AppTestAccess::vars(*r.app).analyzer_model);
         ojson profile = load_profile(r.seams.dir.profiles_file(), key);
         profile["parameters"]["WBC"]["name_uz"] = "Leukocytes";
         save_profile(r.seams.dir.profiles_file(), key, profile);
         r.app->reapply_profiles();
       }},
  };
  for (const Between& c : cases) {
    SCOPED_TRACE(c.what);
    IntakeRun each(setup, true), burst(setup, false);
    for (IntakeRun* r : {&each, &burst}) {
      // Two codes of one order, sorted by name: in one pass, the second goes in where the first went.
      const std::string key = profile_key(AppTestAccess::vars(*r->app).analyzer_model);
      ojson profile = load_profile(r->seams.dir.profiles_file(), key);
      profile["parameters"]["EOS"] = {{"code", "EOS"}, {"name_uz", "EOS"}, {"order", 1}};
      profile["parameters"]["BAS"] = {{"code", "BAS"}, {"name_uz", "BAS"}, {"order", 1}};
      save_profile(r->seams.dir.profiles_file(), key, profile);
      r->feed(first);
      r->feed(second);
      c.change(*r);
      r->feed(third);
      r->feed(pass({{"S1", "RBC"}, {"S2", "NEU"}, {"S2", "EOS"}, {"S2", "BAS"}}));
      r->feed(pass({{"S1", "MCV"}, {"S2", "MCV"}}));  // known names again, after every other row
    }
    expect_same(*each.app, *burst.app, setup);
  }
}

namespace {

// The codes of the analyzer's profile as the file holds them, and as a read in the program sees them.
std::set<std::string> profile_codes(const fs::path& file, const std::string& key, bool as_read) {
  ojson profile = load_profile(file, key, false);
  if (!as_read) {
    profile = ojson::object();
    JsonRead stored = read_json_file(file);
    if (stored.value && stored.value->contains("profiles") && (*stored.value)["profiles"].contains(key))
      profile = (*stored.value)["profiles"][key];
  }
  std::set<std::string> codes;
  if (profile.contains("parameters"))
    for (const auto& [code, entry] : profile["parameters"].items()) codes.insert(code);
  return codes;
}

}  // namespace

// A new code's profile entry is written once the queue is empty, and within about a second under
// a load that never lets it empty; every read sees it at once.
TEST(IntakeBurst, NewProfileCodesReachTheFileOncePerSecondUnderLoadAndWhenTheQueueEmpties) {
  test::AppSeams seams;
  seams.dir.create();
  auto app = std::make_unique<VexalLISApp>(seams.deps());
  const std::string key = profile_key(AppTestAccess::vars(*app).analyzer_model);
  const fs::path file = seams.dir.profiles_file();
  save_profile(file, key, load_profile(file, key, false));  // the analyzer's profile exists, empty
  // Each queue pass takes one result with a code of its own and fills up with other events.
  constexpr int kPasses = 60;
  std::vector<UiEvent> events;
  for (int p = 0; p < kPasses; ++p) {
    events.push_back(result_event(item("S1", "C" + std::to_string(p), "1")));
    for (std::size_t k = 1; k < kUiPassEvents; ++k) events.push_back(ClientEvent{"10.0.0.9:1"});
  }
  app->ui_queue().put_all(events);
  auto codes_up_to = [](int last) {
    std::set<std::string> out;
    for (int p = 0; p <= last; ++p) out.insert("C" + std::to_string(p));
    return out;
  };
  while (app->current_sessions().size() == 0) seams.sched.advance(20);  // the first pass
  EXPECT_EQ(profile_codes(file, key, true), codes_up_to(0));
  EXPECT_TRUE(profile_codes(file, key, false).empty());
  int passes = 1;
  while (passes < kPasses && profile_codes(file, key, false).empty()) {
    seams.sched.advance(20);
    ++passes;
  }
  // Written at the first pass that ends a second after the first one began.
  EXPECT_EQ(passes, 51);
  EXPECT_EQ(profile_codes(file, key, false), codes_up_to(passes - 1));
  EXPECT_EQ(profile_codes(file, key, true), codes_up_to(passes - 1));
  seams.sched.advance(20);
  EXPECT_EQ(profile_codes(file, key, false), codes_up_to(passes - 1));  // held again
  while (!app->ui_queue().empty()) seams.sched.advance(20);
  EXPECT_EQ(profile_codes(file, key, false), codes_up_to(kPasses - 1));  // the pass that emptied it

  // A code still held when the window closes is written then.
  app->ui_queue().put(result_event(item("S2", "LATE", "2")));
  std::vector<UiEvent> filler(kUiPassEvents + 1, ClientEvent{"10.0.0.9:1"});
  app->ui_queue().put_all(filler);
  while (!app->current_sessions().peek("S2")) seams.sched.advance(20);
  ASSERT_FALSE(app->ui_queue().empty());
  EXPECT_FALSE(profile_codes(file, key, false).count("LATE"));
  app->on_close();
  EXPECT_TRUE(profile_codes(file, key, false).count("LATE"));
}

// New codes from several messages in each of several passes: the file is written once a pass,
// however many codes the pass brought, and ends holding every code in the order they came.
TEST(IntakeBurst, NewProfileCodesAreWrittenOncePerPass) {
  test::AppSeams seams;
  seams.dir.create();
  auto app = std::make_unique<VexalLISApp>(seams.deps());
  const std::string key = profile_key(AppTestAccess::vars(*app).analyzer_model);
  const fs::path file = seams.dir.profiles_file();
  save_profile(file, key, load_profile(file, key, false));
  std::vector<std::string> expected;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<UiEvent> events;
    for (int message = 0; message < 4; ++message)
      for (int c = 0; c < 80; ++c) {
        const std::string code = "N" + std::to_string(pass) + "_" + std::to_string(message) + "_" + std::to_string(c);
        events.push_back(result_event(item("S" + std::to_string(pass * 10 + message), code, "1")));
        expected.push_back(code);
      }
    ASSERT_LE(events.size(), kUiPassEvents);
    const std::uint64_t writes = profile_file_writes();
    app->ui_queue().put_all(events);
    while (!app->ui_queue().empty()) seams.sched.advance(20);
    EXPECT_EQ(profile_file_writes() - writes, 1u) << "pass " << pass;
    seams.sched.advance(20);  // an idle pass writes nothing
    EXPECT_EQ(profile_file_writes() - writes, 1u) << "pass " << pass;
  }
  JsonRead stored = read_json_file(file);
  ASSERT_TRUE(stored.value);
  std::vector<std::string> codes;
  long long order = 0;
  for (const auto& [code, entry] : (*stored.value)["profiles"][key]["parameters"].items()) {
    codes.push_back(code);
    EXPECT_EQ(entry["order"], ++order) << code;
  }
  EXPECT_EQ(codes, expected);
}
