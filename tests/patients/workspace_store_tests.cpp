#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/raw_items.hpp"
#include "patients/workspace_apply.hpp"
#include "patients/workspace_store.hpp"
#include "test_support.hpp"
#include "common/sessions.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

void write_raw(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

std::vector<fs::path> bad_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("vexal_patient_workspace.json.bad-", 0) == 0) out.push_back(e.path());
  return out;
}

struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    set_log_echo(false);
    set_log_observer([this](std::string_view level, std::string_view msg) {
      lines.push_back(std::string(level) + ": " + std::string(msg));
    });
  }
  ~LogCapture() { set_log_observer(nullptr); }
};

ojson session_of(const std::string& key, const std::string& name) {
  ojson s = ojson::object();
  s["key"] = key;
  s["patient_name"] = name;
  s["rows"] = ojson::array({ojson{{"test_code", "WBC"}, {"value", "5.1"}}});
  return s;
}

// Makes a folder immutable (no rename inside it) while alive; ok() is false where the system refuses.
struct ImmutableFolder {
  int fd = -1;
  bool set = false;
  explicit ImmutableFolder(const fs::path& dir) {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return;
    flags |= FS_IMMUTABLE_FL;
    set = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  void release() {
    if (set) {
      int flags = 0;
      ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
      set = false;
    }
  }
  ~ImmutableFolder() {
    release();
    if (fd >= 0) ::close(fd);
  }
};

struct WorkspaceDir {
  TempDir tmp;
  fs::path file = tmp.path / "data" / "vexal_patient_workspace.json";
  WorkspaceDir() { fs::create_directories(file.parent_path()); }
};

}  // namespace

TEST(WorkspaceStore, MissingFileGivesDefaultAndSaveCreatesFolder) {
  TempDir tmp;
  fs::path file = tmp.path / "not" / "yet" / "vexal_patient_workspace.json";
  PatientWorkspace ws(file);
  WorkspaceLoad r = ws.load();
  EXPECT_FALSE(r.existed);
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(ws.data().dump(), R"({"version":1,"patients":{},"definitions":{}})");
  ws.save();
  EXPECT_EQ(read_text(file), "{\n  \"version\": 1,\n  \"patients\": {},\n  \"definitions\": {}\n}");
  // Nothing but the file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(WorkspaceStore, RoundTripKeepsOrderUnknownKeysAndText) {
  WorkspaceDir d;
  const std::string stored = R"({
  "version": 1,
  "patients": {
    "S2": {"fields": {"patient_name": "Алиев Ғани", "phone": ""}, "zz_note": [1, 2],
           "result_overrides": {}, "custom_values": {"LAB_NOTE": "o‘g‘il"}, "hidden_rows": ["WBC#0"]},
    "S1": {"fields": {}, "result_overrides": {}, "custom_values": {}, "hidden_rows": []}
  },
  "definitions": {"MCH_CALC": {"code": "MCH_CALC", "mode": "formula", "extra": true, "order": 1}},
  "x_later_key": {"b": 1, "a": 2},
  "trash": {},
  "deleted_keys": []
})";
  write_raw(d.file, stored);
  PatientWorkspace ws(d.file);
  EXPECT_FALSE(ws.load().damaged);
  ws.save();
  ojson kept = ojson::parse(stored);
  kept["patients"].erase("S1");  // a record that holds nothing is not kept
  EXPECT_EQ(read_text(d.file), dump_pretty(kept));

  // Top-level keys of the file win over the default; the default's keys lead.
  write_raw(d.file, R"({"definitions": {"A": {}}, "x": 1, "version": 7})");
  ws.load();
  EXPECT_EQ(ws.data().dump(), R"({"version":7,"patients":{},"definitions":{"A":{}},"x":1})");
}

TEST(WorkspaceStore, PartsOfWrongTypeBecomeEmptyObjects) {
  WorkspaceDir d;
  write_raw(d.file, R"({"version": 1, "patients": [{"a": 1}], "definitions": {"HB": {"code": "HB"}}})");
  PatientWorkspace ws(d.file);
  WorkspaceLoad r = ws.load();
  EXPECT_FALSE(r.damaged);
  EXPECT_EQ(ws.data()["patients"], ojson::object());
  EXPECT_EQ(ws.data()["definitions"]["HB"]["code"], "HB");

  write_raw(d.file, R"({"patients": {}, "definitions": "none"})");
  ws.load();
  EXPECT_EQ(ws.data()["definitions"], ojson::object());
}

TEST(WorkspaceStore, DamagedFileIsMovedAsideBeforeAnySave) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"broken JSON", "{\"version\": 1, \"patients\": {\"S1\": "},
      {"not an object", "[{\"version\": 1}]"},
      {"not UTF-8", std::string("{\"patients\": {\"\xff\xfe\": {}}}")},
      {"empty file", ""},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    WorkspaceDir d;
    write_raw(d.file, bytes);
    LogCapture log;
    PatientWorkspace ws(d.file);
    WorkspaceLoad r = ws.load();
    EXPECT_TRUE(r.existed);
    EXPECT_TRUE(r.damaged);
    EXPECT_FALSE(r.error.empty());
    EXPECT_EQ(ws.data(), default_workspace());
    auto bad = bad_files(d.file.parent_path());
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(r.moved_aside, bad[0]);
    EXPECT_EQ(read_text(bad[0]), bytes);
    EXPECT_FALSE(fs::exists(d.file));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find(bad[0].filename().string()), std::string::npos) << log.lines[0];

    ws.patient_record("S1")["fields"]["patient_name"] = "Vali";
    ws.save();
    EXPECT_EQ(read_json_file(d.file).value->at("patients").at("S1").at("fields").at("patient_name"), "Vali");
    EXPECT_EQ(read_text(bad[0]), bytes);  // the damaged content is still there
  }
}

TEST(WorkspaceStore, DamagedFileThatCannotMoveIsNeverOverwritten) {
  WorkspaceDir d;
  const std::string bytes = "{\"patients\": {\"S1\": {\"fields\": {\"patient_name\": \"Vali\"";
  write_raw(d.file, bytes);
  PatientWorkspace ws(d.file);
  {
    ImmutableFolder frozen(d.file.parent_path());
    if (!frozen.set) GTEST_SKIP() << "cannot make a folder immutable here";
    LogCapture log;
    WorkspaceLoad r = ws.load();
    EXPECT_TRUE(r.damaged);
    EXPECT_TRUE(r.moved_aside.empty());
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_ANY_THROW(ws.save());
    EXPECT_FALSE(ws.save_ignoring_failure());
    EXPECT_EQ(read_text(d.file), bytes);
  }
  // Once the folder allows it, the next save moves the damaged file aside first.
  ws.save();
  auto bad = bad_files(d.file.parent_path());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(read_text(bad[0]), bytes);
  EXPECT_EQ(*read_json_file(d.file).value, default_workspace());
}

TEST(WorkspaceStore, FailedSaveReachesCallerAndKeepsMemory) {
  TempDir tmp;
  write_raw(tmp.path / "blocker", "a file where the folder should be");
  PatientWorkspace ws(tmp.path / "blocker" / "vexal_patient_workspace.json");
  ws.load();
  ws.patient_record("S1")["hidden_rows"].push_back("WBC#0");
  EXPECT_ANY_THROW(ws.save());
  LogCapture log;
  EXPECT_FALSE(ws.save_ignoring_failure());
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(ws.data()["patients"]["S1"]["hidden_rows"][0], "WBC#0");
}

// A file from a long run holds an empty record for every session it saw: the load keeps only the
// records that add something, in their order, and the save writes none that holds nothing.
TEST(WorkspaceStore, RecordsThatHoldNothingAreDroppedAtLoadAndNeverWritten) {
  const std::vector<std::pair<const char*, ojson>> kept_cases = {
      {"fields", ojson::parse(R"({"fields": {"patient_name": "Vali"}})")},
      {"an empty detail", ojson::parse(R"({"fields": {"phone": ""}})")},  // an empty detail still wins
      {"overrides", ojson::parse(R"({"result_overrides": {"WBC#0": {"value": "5"}}})")},
      {"custom values", ojson::parse(R"({"custom_values": {"NOTE": ""}})")},
      {"hidden rows", ojson::parse(R"({"hidden_rows": ["HGB#0"]})")},
      {"an own key", ojson::parse(R"({"fields": {}, "zz": 1})")},
      {"no object", ojson("garbage")},
  };
  ojson stored = default_workspace();
  for (int i = 0; i < 1000; ++i) {
    stored["patients"]["E" + std::to_string(i)] =
        ojson::parse(i % 2 ? R"({"fields": {}, "result_overrides": {}, "custom_values": {}, "hidden_rows": []})"
                           : R"({"fields": null, "hidden_rows": []})");
    if (i % 150 == 0 && i / 150 < static_cast<int>(kept_cases.size()))
      stored["patients"][kept_cases[static_cast<std::size_t>(i / 150)].first] =
          kept_cases[static_cast<std::size_t>(i / 150)].second;
  }
  stored["patients"]["E_last"] = ojson::object();
  WorkspaceDir d;
  write_raw(d.file, dump_pretty(stored));
  PatientWorkspace ws(d.file);
  EXPECT_FALSE(ws.load().damaged);
  std::vector<std::string> keys;
  for (const auto& [key, record] : ws.data()["patients"].items()) keys.push_back(key);
  std::vector<std::string> expected;
  for (const auto& [what, record] : kept_cases) expected.push_back(what);
  EXPECT_EQ(keys, expected);

  // A writer that made a record and left it empty: not written, and the record it holds stays
  // usable across the save, as do the others.
  ojson& fresh = ws.patient_record("NEW");
  const ojson* hidden = ws.find_patient("hidden rows");
  ws.save();
  ojson on_disk = *read_json_file(d.file).value;
  EXPECT_FALSE(on_disk["patients"].contains("NEW"));
  EXPECT_EQ(on_disk["patients"].size(), kept_cases.size());
  EXPECT_EQ(ws.data()["patients"].size(), kept_cases.size() + 1);
  EXPECT_EQ(&fresh, ws.find_patient("NEW"));
  EXPECT_EQ(hidden, ws.find_patient("hidden rows"));
  EXPECT_EQ((*hidden)["hidden_rows"][0], "HGB#0");
  fresh["fields"]["patient_name"] = "Nodira";
  ws.save();
  on_disk = *read_json_file(d.file).value;
  EXPECT_EQ(on_disk["patients"]["NEW"]["fields"]["patient_name"], "Nodira");
  EXPECT_EQ(on_disk["patients"].back()["fields"]["patient_name"], "Nodira");  // in its place, the last
}

// Looking at a patient, or laying the workspace over its session, makes no record.
TEST(WorkspaceStore, ReadersLeaveNoRecordBehind) {
  ojson ws = default_workspace();
  ojson session = session_of("S1", "Vali");
  apply_workspace_to_session(session, ws, "uz");
  (void)visible_rows(static_cast<const ojson&>(session), ws);
  EXPECT_TRUE(ws["patients"].empty());
  EXPECT_EQ(find_patient_record(ws, "S1"), nullptr);
  EXPECT_TRUE(record_holds_nothing(empty_patient_record()));
}

// A workspace file far beyond any real size is not read: it is kept aside as a damaged one is.
TEST(WorkspaceStore, AnOversizedFileIsKeptAsideUnread) {
  WorkspaceDir d;
  {
    std::ofstream out(d.file, std::ios::binary);
    out << "{\"version\": 1}";
  }
  fs::resize_file(d.file, kWorkspaceStoreMaxBytes + 1);  // sparse: nothing is written to the disk
  LogCapture log;
  PatientWorkspace ws(d.file);
  WorkspaceLoad r = ws.load();
  EXPECT_TRUE(r.damaged);
  EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
  EXPECT_EQ(ws.data(), default_workspace());
  auto bad = bad_files(d.file.parent_path());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(fs::file_size(bad[0]), kWorkspaceStoreMaxBytes + 1);
  EXPECT_FALSE(fs::exists(d.file));
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(WorkspaceStore, PatientRecordIsCreatedOnDemandAndCompleted) {
  ojson ws = default_workspace();
  ojson& fresh = patient_record(ws, "S1");
  EXPECT_EQ(fresh.dump(), R"({"fields":{},"result_overrides":{},"custom_values":{},"hidden_rows":[]})");
  fresh["custom_values"]["LAB_NOTE"] = "ok";
  EXPECT_EQ(ws["patients"]["S1"]["custom_values"]["LAB_NOTE"], "ok");  // the record itself

  ws["patients"]["S2"] = ojson::parse(R"({"hidden_rows": ["HGB#0"], "own": 1})");
  ojson& partial = patient_record(ws, "S2");
  EXPECT_EQ(partial.dump(),
            R"({"hidden_rows":["HGB#0"],"own":1,"fields":{},"result_overrides":{},"custom_values":{}})");

  ws["patients"]["S3"] = "garbage";
  EXPECT_TRUE(patient_record(ws, "S3")["fields"].is_object());
}

// The store finds records through an index: it must give what a look through `patients` gives,
// whatever was changed in the workspace behind its back.
TEST(WorkspaceStore, TheIndexedLookFindsWhatTheWorkspaceHolds) {
  TempDir dir;
  PatientWorkspace ws(dir.path / "ws.json");
  auto& data = ws.data();
  EXPECT_EQ(ws.find_patient("S1"), nullptr);
  std::size_t place = 99;
  ws.patient_record("S1", &place)["custom_values"]["A"] = "1";
  EXPECT_EQ(place, 0u);
  ws.patient_record("S2", &place);
  EXPECT_EQ(place, 1u);
  EXPECT_EQ(data["patients"].size(), 2u);
  ASSERT_NE(ws.find_patient("S1"), nullptr);
  EXPECT_EQ((*ws.find_patient("S1"))["custom_values"]["A"], "1");

  // Added by the plain function, and a record that is incomplete or no object.
  patient_record(data, "S3");
  data["patients"]["S4"] = ojson::parse(R"({"own": 1})");
  data["patients"]["S5"] = "garbage";
  EXPECT_NE(ws.find_patient("S3"), nullptr);
  EXPECT_EQ(ws.find_patient("S4")->dump(), R"({"own":1})");  // found as stored
  EXPECT_EQ(ws.patient_record("S4", &place).dump(),
            R"({"own":1,"fields":{},"result_overrides":{},"custom_values":{},"hidden_rows":[]})");
  EXPECT_EQ(place, 3u);
  EXPECT_TRUE(ws.patient_record("S5")["fields"].is_object());

  // Records taken out and others put in: places move, the last one changes.
  data["patients"].erase("S1");
  data["patients"].erase("S5");
  data["patients"]["S6"] = ojson::object();
  ASSERT_NE(ws.find_patient("S6"), nullptr);  // a key never seen, first: no stale place leads to it
  EXPECT_EQ(ws.find_patient("S1"), nullptr);
  EXPECT_EQ(ws.find_patient("S5"), nullptr);
  ws.patient_record("S3", &place);
  EXPECT_EQ(place, 1u);
  EXPECT_EQ(&ws.patient_record("S2"), &data["patients"]["S2"]);

  // Another `patients` object, and no workspace at all.
  data["patients"] = ojson::parse(R"({"S9": {"fields": {"patient_name": "X"}}})");
  EXPECT_EQ(ws.find_patient("S2"), nullptr);
  EXPECT_EQ((*ws.find_patient("S9"))["fields"]["patient_name"], "X");
  data = ojson();
  EXPECT_EQ(ws.find_patient("S9"), nullptr);
  ws.patient_record("S7", &place)["fields"]["patient_name"] = "Y";
  EXPECT_EQ(place, 0u);
  EXPECT_EQ(data["patients"].size(), 1u);
  EXPECT_EQ(data["version"], 1);

  // A load starts over from the file.
  ws.save();
  data["patients"]["S8"] = ojson::object();
  ws.load();
  EXPECT_EQ(ws.find_patient("S8"), nullptr);
  EXPECT_NE(ws.find_patient("S7"), nullptr);
}

TEST(WorkspaceStore, DefinitionCodes) {
  EXPECT_EQ(definition_code("  hb  a1c\tcalc "), "HB_A1C_CALC");
  EXPECT_EQ(definition_code("гемоглобин индекс"), "ГЕМОГЛОБИН_ИНДЕКС");
  EXPECT_EQ(definition_code("o‘g‘il"), "O‘G‘IL");
}

TEST(WorkspaceTrash, DeleteMovesSessionsToTrashAndSaves) {
  WorkspaceDir d;
  PatientWorkspace ws(d.file);
  ws.load();
  SessionMap sessions;
  sessions.emplace("A", session_of("A", "Ali"));
  sessions.emplace("B", session_of("B", "Bek"));
  sessions.emplace("C", session_of("C", "Cho"));
  ojson copy_a = *sessions.peek("A");

  EXPECT_EQ(ws.delete_patient_keys(sessions, {"B", "Z", "A", "B"}, "2026-03-05T09:07:04"), 2u);
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions.contains("C"));
  const ojson& trash = ws.data()["trash"];
  EXPECT_EQ(trash["A"]["deleted_at"], "2026-03-05T09:07:04");
  EXPECT_EQ(trash["B"]["deleted_at"], "2026-03-05T09:07:04");
  EXPECT_EQ(trash["A"]["session"], copy_a);
  EXPECT_EQ(ws.data()["deleted_keys"], ojson::parse(R"(["A","B"])"));
  auto on_disk = read_json_file(d.file).value;
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(*on_disk, ws.data());

  // A key that names no loaded session changes nothing and writes nothing.
  fs::remove(d.file);
  EXPECT_EQ(ws.delete_patient_keys(sessions, {"A", "nope"}), 0u);
  EXPECT_FALSE(fs::exists(d.file));

  // The patient came back and is deleted again: the entry is replaced, the key listed once.
  sessions.emplace("A", session_of("A", "Ali again"));
  EXPECT_EQ(ws.delete_patient_keys(sessions, {"A"}, "2026-03-06T10:00:00"), 1u);
  EXPECT_EQ(ws.data()["trash"]["A"]["deleted_at"], "2026-03-06T10:00:00");
  EXPECT_EQ(ws.data()["trash"]["A"]["session"]["patient_name"], "Ali again");
  EXPECT_EQ(ws.data()["trash"].begin().key(), "B");  // the replaced entry keeps its place
  EXPECT_EQ(ws.data()["deleted_keys"], ojson::parse(R"(["A","B"])"));
}

// The trash is written to the workspace file: the raw items a session keeps packed go in as
// the records they stand for, and read back so after a restart.
TEST(WorkspaceTrash, KeptRawItemsGoInAsRecords) {
  WorkspaceDir d;
  PatientWorkspace ws(d.file);
  ws.load();
  SessionMap sessions;
  ojson s = session_of("A", "Ali");
  const ojson item = {{"sample_id", "A"}, {"test_code", "WBC"}, {"value", "5.5"}, {"count", 3}, {"ratio", 0.5}};
  append_raw_item(s["raw_items"], item);
  sessions.emplace("A", s);
  ASSERT_EQ(ws.delete_patient_keys(sessions, {"A"}, "2026-03-05T09:07:04"), 1u);
  const ojson& kept = ws.data()["trash"]["A"]["session"];
  EXPECT_EQ(kept["raw_items"], ojson::array({item}));
  EXPECT_EQ(kept["patient_name"], "Ali");
  auto on_disk = read_json_file(d.file).value;
  ASSERT_TRUE(on_disk);
  EXPECT_EQ((*on_disk)["trash"]["A"]["session"]["raw_items"], ojson::array({item}));
  EXPECT_EQ(*on_disk, ws.data());
}

TEST(WorkspaceTrash, DeletionTimeIsLocalIsoToTheSecond) {
  std::string t = iso_local_now();
  ASSERT_EQ(t.size(), 19u);
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[13], ':');
}

TEST(WorkspaceTrash, TombstonesDropDeletedSessionsAfterRestart) {
  WorkspaceDir d;
  {
    PatientWorkspace ws(d.file);
    ws.load();
    SessionMap sessions;
    sessions.emplace("A", session_of("A", "Ali"));
    ws.delete_patient_keys(sessions, {"A"});
  }
  PatientWorkspace ws(d.file);
  ws.load();
  ws.data()["deleted_keys"].push_back("");
  ws.data()["deleted_keys"].push_back(42);
  SessionMap replayed;
  replayed.emplace("A", session_of("A", "Ali"));
  replayed.emplace("42", session_of("42", "Numbered"));
  replayed.emplace("C", session_of("C", "Cho"));
  EXPECT_EQ(ws.apply_deleted_tombstones(replayed), 2u);
  EXPECT_EQ(replayed.size(), 1u);
  EXPECT_TRUE(replayed.contains("C"));
}

TEST(WorkspaceTrash, NewResultForDeletedKeyRestoresIt) {
  WorkspaceDir d;
  PatientWorkspace ws(d.file);
  ws.load();
  SessionMap sessions;
  sessions.emplace("A", session_of("A", "Ali"));
  sessions.emplace("B", session_of("B", "Bek"));
  ws.delete_patient_keys(sessions, {"A", "B"});

  EXPECT_FALSE(ws.restore_deleted_key(""));
  EXPECT_FALSE(ws.restore_deleted_key("Z"));
  EXPECT_TRUE(ws.restore_deleted_key("A"));
  EXPECT_EQ(ws.data()["deleted_keys"], ojson::parse(R"(["B"])"));
  EXPECT_TRUE(ws.data()["trash"].contains("A"));  // the trash entry stays
  EXPECT_EQ(read_json_file(d.file).value->at("deleted_keys"), ojson::parse(R"(["B"])"));

  // The next start no longer drops the key.
  PatientWorkspace after(d.file);
  after.load();
  SessionMap replayed;
  replayed.emplace("A", session_of("A", "Ali"));
  EXPECT_EQ(after.apply_deleted_tombstones(replayed), 0u);
}
