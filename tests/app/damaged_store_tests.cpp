// Stores found damaged at start: each is kept aside, named in one box once the window shows, and
// nothing the program writes by itself replaces it before that box was seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "patients/profiles.hpp"
#include "link/worklist_store.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

void write_raw(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<fs::path> kept_copies(const fs::path& file) {
  std::vector<fs::path> out;
  const std::string prefix = file.filename().string() + ".bad-";
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Logged {
  std::vector<std::string> lines;
  Logged() {
    set_log_echo(false);
    set_log_observer([this](std::string_view level, std::string_view msg) {
      lines.push_back(std::string(level) + ": " + std::string(msg));
    });
  }
  ~Logged() {
    set_log_observer(nullptr);
    set_log_echo(true);
  }
  bool any(const std::string& part) const {
    for (const auto& l : lines)
      if (contains(l, part)) return true;
    return false;
  }
};

// A box whose showing runs `during` first, as the window's modal box runs the event loop.
struct BoxWithLoop : test::FakeMessageSink {
  std::function<void()> during;
  void show(Kind kind, const std::string& title, const std::string& text) override {
    if (during) during();
    FakeMessageSink::show(kind, title, text);
  }
};

// A workspace of three patients, one of them deleted, as the laboratory's edits leave it.
const std::string kWorkspace = R"({
  "version": 1,
  "patients": {
    "S1": {"fields": {"patient_name": "Aliyev Vali", "birth_date": "1990-02-03", "phone": "+998901112233"}},
    "S2": {"fields": {"patient_name": "Karimova Dilnoza", "phone": "+998907654321"}},
    "S3": {"fields": {"patient_name": "Deleted Person"}}
  },
  "definitions": {},
  "deleted_keys": ["S3"]
})";

// The same text with its first comma after a value made a semicolon: one damaged byte.
std::string one_byte_damaged(std::string text) {
  text[text.find(",\n")] = ';';
  return text;
}

struct DamagedStart : ::testing::Test, test::AppSeams {
  DamagedStart() : AppSeams("vexal_lis_data") { dir.create(); }
  Logged log;
  std::unique_ptr<VexalLISApp> app;

  AppDeps deps_with(MessageSink& sink) {
    AppDeps d{dir, sched, clock, net, secrets, sink, beeper};
    d.listener_options.bind_any_port_for_tests = true;
    return d;
  }
  static ojson item(const std::string& sample, const std::string& code, const std::string& value) {
    ResultItem it = hl7_result_item(sample, code, value);
    it.source_addr = "10.0.0.5:700";
    return ojson(it);
  }
  std::string stored_name(const std::string& key) const {
    JsonRead r = read_json_file(dir.workspace_file());
    if (!r.value) return "<no file>";
    return (*r.value)["patients"][key]["fields"].value("patient_name", "<none>");
  }
};

}  // namespace

// Each store alone: kept aside byte for byte (logged), named in one box with its kept copy once
// the window tells it; the configuration's box says which port the listener took instead.
TEST_F(DamagedStart, EachDamagedStoreIsKeptAsideAndNamedInOneBox) {
  struct Case {
    const char* what;
    fs::path file;
    std::string bytes;
    std::string label;  // the store's name in the box (Uzbek, the default language)
  } cases[] = {
      {"workspace", dir.workspace_file(), one_byte_damaged(kWorkspace), "Bemorlar ma\u2019lumotlari"},
      {"profiles", dir.profiles_file(),
       R"({"version": 1, "profiles": {"AUTO_MINDRAY": {"parameters": {"WBC": {"code": "WBC"; "name_en": "Leukocytes"}}}}})",
       "Parametr profillari"},
      {"worklist", dir.worklist_file(),
       R"({"version": 1, "items": {"S9": {"sample_id": "S9", "status": "pending"}}, "history": [})",
       "Worklist buyurtmalari"},
      {"configuration", dir.config_file(), R"({"bind_ip": "0.0.0.0", "port": 6001; "analyzer_ip": "10.0.0.5"})",
       "Aloqa sozlamalari"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir.root))
      if (e.is_regular_file()) fs::remove(e.path());
    write_raw(c.file, c.bytes);
    messages.boxes.clear();
    log.lines.clear();
    app = std::make_unique<VexalLISApp>(deps());

    auto kept = kept_copies(c.file);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), c.bytes);
    EXPECT_TRUE(log.any(kept[0].string()));
    ASSERT_EQ(app->damaged_stores().size(), 1u);
    EXPECT_TRUE(messages.empty());  // nothing before the window shows

    app->tell_damaged_stores();
    ASSERT_EQ(messages.boxes.size(), 1u);
    const auto& box = messages.last();
    EXPECT_EQ(box.kind, MessageSink::Kind::warning);
    EXPECT_EQ(box.title, "Buzilgan fayllar");
    EXPECT_TRUE(contains(box.text, c.label + ": " + c.file.filename().string())) << box.text;
    EXPECT_TRUE(contains(box.text, "Nusxasi: " + kept[0].string())) << box.text;
    EXPECT_TRUE(contains(box.text, "ma\u2019lumotlarisiz ishga tushdi")) << box.text;
    EXPECT_EQ(contains(box.text, "Listener standart portda ishlayapti: 5000"), c.file == dir.config_file()) << box.text;
    EXPECT_TRUE(app->damaged_stores().empty());
    app->tell_damaged_stores();  // told once
    EXPECT_EQ(messages.boxes.size(), 1u);
    EXPECT_EQ(read_text(kept[0]), c.bytes);
    app.reset();
  }
  EXPECT_EQ(AppConfig{}.port, 5000);
}

// The start-up loads the configuration before the application object exists: what that load
// found is named all the same, though the object's own load finds the defaults it wrote.
TEST_F(DamagedStart, AConfigurationFoundDamagedBeforeTheApplicationIsNamed) {
  write_raw(dir.config_file(), R"({"port": 6001,,})");
  std::optional<DamagedFile> found;
  AppConfig cfg = load_config_file(dir, net, nullptr, &found);
  ASSERT_TRUE(found);
  EXPECT_EQ(cfg.port, 5000);
  AppDeps d = deps();
  d.damaged_config = found;
  app = std::make_unique<VexalLISApp>(d);
  app->tell_damaged_stores();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_TRUE(contains(messages.last().text, "vexal_lis_config.json")) << messages.last().text;
  EXPECT_TRUE(contains(messages.last().text, found->kept_as.string())) << messages.last().text;
  EXPECT_TRUE(contains(messages.last().text, ": 5000")) << messages.last().text;
}

// Every damaged store of one start in one box, in the language of the preferences, each with its
// own kept copy.
TEST_F(DamagedStart, AllDamagedStoresShareOneBoxInTheUsersLanguage) {
  write_raw(dir.prefs_file(), R"({"language": "en"})");
  const fs::path files[] = {dir.config_file(), dir.workspace_file(), dir.profiles_file(), dir.worklist_file()};
  for (const auto& f : files) write_raw(f, "{\"cut\": ");
  app = std::make_unique<VexalLISApp>(deps());
  app->tell_damaged_stores();
  ASSERT_EQ(messages.boxes.size(), 1u);
  const std::string& text = messages.last().text;
  EXPECT_EQ(messages.last().title, "Damaged files");
  const char* labels[] = {"Connection settings", "Patient details", "Parameter profiles", "Worklist orders"};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    auto kept = kept_copies(files[i]);
    ASSERT_EQ(kept.size(), 1u) << files[i];
    const std::size_t named = text.find(std::string(labels[i]) + ": " + files[i].filename().string(), at);
    ASSERT_NE(named, std::string::npos) << text;  // in the order they were found
    EXPECT_TRUE(contains(text, "Kept as: " + kept[0].string())) << text;
    at = named;
  }
  EXPECT_TRUE(contains(text, "The listener runs on the default port: 5000")) << text;
}

// A first start and a start over sound stores show no box and move nothing.
TEST_F(DamagedStart, ACleanStartShowsNoBox) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first ? "first start" : "sound stores");
    if (!first) {
      write_raw(dir.workspace_file(), kWorkspace);
      write_raw(dir.profiles_file(), R"({"version": 1, "profiles": {}})");
      write_raw(dir.worklist_file(), R"({"version": 1, "items": {}, "history": []})");
    }
    app = std::make_unique<VexalLISApp>(deps());
    EXPECT_TRUE(app->damaged_stores().empty());
    app->tell_damaged_stores();
    EXPECT_TRUE(messages.empty());
    for (const auto& f : {dir.config_file(), dir.workspace_file(), dir.profiles_file(), dir.worklist_file()})
      EXPECT_TRUE(kept_copies(f).empty()) << f;
    // With nothing damaged, a save is written at once.
    EXPECT_TRUE(app->save_patient_card("S1", ojson{{"patient_name", "Vali"}}).saved);
    EXPECT_EQ(stored_name("S1"), "Vali");
    app.reset();
    fs::remove(dir.workspace_file());
  }
}

// The damaged workspace is not replaced before the user saw the box: a result that brings a
// deleted patient back, an edit before the box and one made while it is up all wait in memory,
// and are written, none lost, when the box is closed.
TEST_F(DamagedStart, ADamagedWorkspaceIsWrittenOnlyAfterTheBoxWasSeen) {
  const std::string damaged = one_byte_damaged(kWorkspace);
  write_raw(dir.workspace_file(), damaged);
  BoxWithLoop box;
  app = std::make_unique<VexalLISApp>(deps_with(box));
  AppTestAccess::workspace(*app).data()["deleted_keys"] = ojson::array({"S7"});
  app->add_result(item("S7", "WBC", "5"));
  EXPECT_TRUE(app->save_patient_card("S1", ojson{{"patient_name", "Before Box"}}).saved);
  EXPECT_FALSE(fs::exists(dir.workspace_file()));

  box.during = [&] {
    EXPECT_TRUE(app->save_patient_card("S2", ojson{{"patient_name", "During Box"}}).saved);
    EXPECT_FALSE(fs::exists(dir.workspace_file()));
  };
  app->tell_damaged_stores();
  ASSERT_EQ(box.boxes.size(), 1u);
  EXPECT_EQ(stored_name("S1"), "Before Box");
  EXPECT_EQ(stored_name("S2"), "During Box");
  EXPECT_EQ(read_json_file(dir.workspace_file()).value->at("deleted_keys"), ojson::array());
  auto kept = kept_copies(dir.workspace_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);

  // From then on every save is written at once.
  EXPECT_TRUE(app->save_patient_card("S1", ojson{{"patient_name", "After Box"}}).saved);
  EXPECT_EQ(stored_name("S1"), "After Box");
}

// A program that ends before the box was seen (a stop signal) still writes the edits made, and
// says in the log that the notice was not seen.
TEST_F(DamagedStart, AnEditHeldForTheBoxIsWrittenWhenTheProgramEndsFirst) {
  for (bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "window closed" : "object destroyed");
    for (const auto& e : fs::directory_iterator(dir.root))
      if (e.is_regular_file()) fs::remove(e.path());
    write_raw(dir.workspace_file(), one_byte_damaged(kWorkspace));
    log.lines.clear();
    app = std::make_unique<VexalLISApp>(deps());
    app->save_patient_card("S1", ojson{{"patient_name", "Kept Edit"}});
    EXPECT_FALSE(fs::exists(dir.workspace_file()));
    if (by_close)
      app->on_close();
    else
      app.reset();
    EXPECT_EQ(stored_name("S1"), "Kept Edit");
    EXPECT_TRUE(log.any("before the notice of the damaged file was seen"));
    app.reset();
  }
}

// A damaged profile file: the codes that results register before the box was seen are used at
// once but written only after it, beside the kept copy.
TEST_F(DamagedStart, ProfileCodesRegisteredBeforeTheBoxAreWrittenAfterIt) {
  const std::string damaged =
      R"({"version": 1, "profiles": {"AUTO_MINDRAY": {"parameters": {"HGB": {"code": "HGB",}}}}})";
  write_raw(dir.profiles_file(), damaged);
  app = std::make_unique<VexalLISApp>(deps());
  app->add_result(item("S1", "WBC", "5"));
  EXPECT_TRUE(app->current_sessions().contains("S1"));
  EXPECT_FALSE(fs::exists(dir.profiles_file()));
  EXPECT_TRUE(read_profiles(dir.profiles_file())["profiles"]["AUTO_MINDRAY"]["parameters"].contains("WBC"));

  app->tell_damaged_stores();
  JsonRead stored = read_json_file(dir.profiles_file());
  ASSERT_TRUE(stored.value);
  EXPECT_TRUE((*stored.value)["profiles"]["AUTO_MINDRAY"]["parameters"].contains("WBC"));
  auto kept = kept_copies(dir.profiles_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);
}

// A damaged worklist is logged and kept aside at start: its orders are in the kept copy, and the
// store reads as empty rather than as a file the next order would replace.
TEST_F(DamagedStart, ADamagedWorklistIsLoggedAndKeptAsideAtStart) {
  const std::string damaged = R"({"version": 1, "items": {"S9": {"sample_id": "S9"}} "history": []})";
  write_raw(dir.worklist_file(), damaged);
  app = std::make_unique<VexalLISApp>(deps());
  auto kept = kept_copies(dir.worklist_file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_text(kept[0]), damaged);
  EXPECT_TRUE(log.any("WARNING: Worklist fayli o'qilmadi")) << (log.lines.empty() ? "" : log.lines[0]);
  EXPECT_TRUE(log.any(kept[0].string()));
  EXPECT_FALSE(fs::exists(dir.worklist_file()));
  EXPECT_EQ(app->worklist().load()["items"], ojson::object());
  app->tell_damaged_stores();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_TRUE(contains(messages.last().text, "vexal_analyzer_worklist.json")) << messages.last().text;
}
