/*
 * Checks how preferences are read from a JSON file, defaulted, converted, changed and saved. The
 * fixture gives each of its tests a fresh folder; a test writes raw bytes there, goes through the
 * readers or writers, and compares either the parsed object or the exact bytes left on disk. The
 * reader and table tests need no file and work on objects in memory. Warnings are caught through
 * the log observer, one for the whole program, so it has to be cleared after use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// Owns a temporary folder for one test. The preferences file is not created by SetUp, so a test
// that does not call put starts from the state of a first run.
class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // Two random numbers in the name keep tests that run at the same time, in this process or
    // another, out of each other's folder.
    dir_ = fs::temp_directory_path() / ("vx_prefs_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    // The file name is taken from DataDir, so tests that go through DataDir and tests that use the
    // path directly meet at the same file.
    file_ = DataDir{dir_}.prefs_file();
    set_log_echo(false);
  }
  void TearDown() override {
    // The tests install observers that capture local vectors by reference. Those vectors are gone
    // by now, so an observer left in place would write to dead objects at the next log line.
    set_log_observer(nullptr);
    set_log_echo(true);
    // With an error code the removal reports a failure instead of throwing, so cleanup cannot fail
    // a test that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The stream is a temporary and closes at the end of the statement, so the text is on its way to
  // the file before the caller reads it. Binary mode keeps the bytes as given.
  void put(const std::string& text) { std::ofstream(file_, std::ios::binary) << text; }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory order is unspecified, so callers look at the count or search for a name, and rely on
  // names[0] only after checking there is one entry.
  std::vector<std::string> names_in_dir() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  fs::path dir_, file_;
};

// ojson keeps keys in insertion order, so comparing this list checks the order as well as the set
// of keys.
std::vector<std::string> keys(const ojson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

const std::vector<std::string> kBaseKeys = {"language",       "preset", "clinic_name",         "clinic_info",
                                            "document_title", "logo",   "patient_print_fields"};

}  // namespace

TEST_F(PrefsTest, NoFileGivesTheSevenDefaultsAndCreatesNothing) {
  ojson p = read_prefs(DataDir{dir_});
  EXPECT_EQ(keys(p), kBaseKeys);
  EXPECT_EQ(p["language"], "uz");
  EXPECT_EQ(p["preset"], "clinical_teal");
  EXPECT_EQ(p["clinic_name"], "TAVELO LAB");
  EXPECT_EQ(p["document_title"], "Laboratoriya natijalari");
  EXPECT_EQ(p["logo"], "");
  EXPECT_EQ(p["patient_print_fields"],
            ojson::array({"patient_name", "birth_date", "patient_id", "sample_id", "last_timestamp"}));
  std::string info = p["clinic_info"];
  // rfind with position 0 can match only at the start, which makes this a "starts with" test; the
  // rest of the text is left open.
  EXPECT_EQ(info.rfind("Manzil \u00B7 Telefon \u00B7 ", 0), 0u);
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PrefsTest, ForeignOrDamagedContentReadsAsDefaults) {
  // The first two parse but are not objects, the next three are not JSON, and the last is an
  // object whose text ends in the middle of a UTF-8 sequence. All give the complete defaults, not
  // an error.
  for (const char* text : {"[]", "\"text\"", "{not json", "", "\xFF\xFE{}", "{\"a\": \"\xC3\"}"}) {
    put(text);
    EXPECT_EQ(read_prefs(file_), prefs_base_defaults()) << text;
  }
}

TEST_F(PrefsTest, StoredKeysWinAndNewKeysFollowTheBaseKeys) {
  put(R"({"print_table_font": 12, "language": "ru", "logo": null, "clinic_name": "Клиника №1"})");
  ojson p = read_prefs(file_);
  // The file puts print_table_font first, yet it must come out last: the base keys lead in their
  // own order and other keys are appended.
  std::vector<std::string> want = kBaseKeys;
  want.push_back("print_table_font");
  EXPECT_EQ(keys(p), want);
  EXPECT_EQ(p["language"], "ru");
  EXPECT_TRUE(p["logo"].is_null());  // stored null stays null
  EXPECT_EQ(p["clinic_name"], "Клиника №1");
  EXPECT_EQ(p["print_table_font"], 12);
}

TEST_F(PrefsTest, SaveWritesTheWholeFileThroughATemporarySibling) {
  // Neither "a" nor "b" exists, so the save has to create the folders before it can write.
  fs::path nested = dir_ / "a" / "b" / "vexal_dudovaziva_prefs.json";
  ojson p = read_prefs(nested);
  p["clinic_name"] = "Лаборатория O‘zbek";
  save_prefs(nested, p);
  std::string text = slurp(nested);
  // Comparing bytes pins the layout: two-space indentation, no newline at the end and non-ASCII
  // letters written as they are.
  EXPECT_EQ(text, dump_pretty(p));
  EXPECT_NE(text.find("\"clinic_name\": \"Лаборатория O‘zbek\""), std::string::npos);  // not \u-escaped
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"language\": \"uz\",\n  \"preset\"", 0), 0u);
  EXPECT_EQ(read_prefs(nested), p);
  for (const auto& e : fs::directory_iterator(nested.parent_path()))
    EXPECT_EQ(e.path().filename(), "vexal_dudovaziva_prefs.json");  // no temporary left behind
}

TEST_F(PrefsTest, WritersKeepEachOthersKeys) {
  // The second change below sets one key and must not lose these two. That holds because an update
  // starts from what the file contains, not from a copy some caller read earlier.
  update_prefs(file_, [](ojson& p) {
    p["print_table_font"] = 12;
    p["graph_curve_codes"] = "WBC,PLT";
  });
  update_prefs(file_, [](ojson& p) { p["language"] = "en"; });
  ojson p = read_prefs(file_);
  EXPECT_EQ(p["language"], "en");
  EXPECT_EQ(p["print_table_font"], 12);
  EXPECT_EQ(p["graph_curve_codes"], "WBC,PLT");
}

TEST_F(PrefsTest, DamagedFileIsMovedAsideAndLoggedBeforeTheSave) {
  const std::string damaged = "{\"clinic_name\": \"half writ";
  put(damaged);
  std::vector<std::string> warnings;
  set_log_observer([&](std::string_view level, std::string_view msg) {
    if (level == "WARNING") warnings.emplace_back(msg);
  });
  ojson p = read_prefs(file_);  // reading alone changes nothing
  EXPECT_EQ(slurp(file_), damaged);
  p["language"] = "ru";
  // The object being saved came from the defaults, so writing it straight over the damaged file
  // would destroy what the user had. The old bytes are moved to a sibling first.
  save_prefs(file_, p);
  EXPECT_EQ(read_prefs(file_)["language"], "ru");
  fs::path bad;
  for (const auto& name : names_in_dir())
    if (name.rfind("vexal_dudovaziva_prefs.json.bad-", 0) == 0) bad = dir_ / name;
  ASSERT_FALSE(bad.empty());
  EXPECT_EQ(slurp(bad), damaged);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(bad.string()), std::string::npos);
  // A readable file is simply replaced: nothing more is moved aside.
  save_prefs(file_, p);
  // The preferences file and the single copy set aside. A second copy would mean that a readable
  // file had been treated as damaged.
  EXPECT_EQ(names_in_dir().size(), 2u);
  EXPECT_EQ(warnings.size(), 1u);
}

// A preferences file far beyond any real size is refused unread: defaults, kept aside, one log
// line. One just under the bound is still read.
TEST_F(PrefsTest, AnOversizedFileIsKeptAsideUnreadAndDefaultsStand) {
  struct Case {
    const char* what;
    std::uintmax_t size;
    bool read;
  };
  // The limit itself is still accepted and limit + 1 is refused, which fixes the comparison as
  // "greater than".
  const std::vector<Case> cases = {
      {"at the bound", kSettingsStoreMaxBytes, true},
      {"one byte over", kSettingsStoreMaxBytes + 1, false},
      {"two hundred megabytes", 200u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    // A valid object padded with blanks to the size.
    std::string text = "{\"language\": \"ru\"}";
    put(text);
    // Growing a file this way fills it with zero bytes, which are not JSON whitespace. The blanks
    // written next replace them, so that the file at the bound parses.
    fs::resize_file(file_, c.size);
    {
      // Opening for both reading and writing keeps the content; output mode alone would cut the
      // file back to nothing.
      std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(text.size()));
      // The text is 18 bytes long, so the first two cases need size - 18 blanks. The cap keeps the
      // last case from building a string of about 200 MB; its tail may stay zero because the file
      // is refused by size.
      std::string blanks(
          static_cast<std::size_t>(std::min<std::uintmax_t>(c.size - text.size(), kSettingsStoreMaxBytes + 1)), ' ');
      f.write(blanks.data(), static_cast<std::streamsize>(blanks.size()));
    }
    std::vector<std::string> warnings;
    set_log_observer([&](std::string_view level, std::string_view msg) {
      if (level == "WARNING") warnings.emplace_back(msg);
    });
    // Unlike a damaged file, which stays put until a save, an oversized one is moved aside by the
    // read itself.
    ojson p = read_prefs(file_);
    set_log_observer(nullptr);
    if (c.read) {
      EXPECT_EQ(p["language"], "ru");
      EXPECT_TRUE(warnings.empty());
      EXPECT_TRUE(fs::exists(file_));
      continue;
    }
    EXPECT_EQ(p, prefs_base_defaults());
    EXPECT_FALSE(fs::exists(file_));
    std::vector<std::string> names = names_in_dir();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("vexal_dudovaziva_prefs.json.bad-", 0), 0u) << names[0];
    // The full size shows that the file was renamed or copied whole, not cut down to the limit.
    EXPECT_EQ(fs::file_size(dir_ / names[0]), c.size);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("too large"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(names[0]), std::string::npos) << warnings[0];
  }
}

TEST_F(PrefsTest, FailedSaveReachesTheCallerAndKeepsTheOldFile) {
  save_prefs(file_, read_prefs(file_));
  const std::string before = slurp(file_);
  // The folder cannot be created: a regular file stands in its place.
  std::ofstream(dir_ / "blocker") << "x";
  // Creating folders fails when a parent is a regular file. The exception must reach the caller,
  // who would otherwise believe the settings were stored.
  EXPECT_ANY_THROW(save_prefs(dir_ / "blocker" / "vexal_dudovaziva_prefs.json", ojson::object()));
  // The rename cannot replace a non-empty folder.
  fs::path target = dir_ / "taken.json";
  fs::create_directories(target / "inside");
  EXPECT_ANY_THROW(save_prefs(target, ojson::object()));
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_EQ(slurp(file_), before);
  // The failed rename happens after there is something to rename, so the temporary file has to be
  // removed on the error path too.
  for (const auto& name : names_in_dir()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

TEST(PrefsReaders, DefaultsClampsAndConversions) {
  ojson none = ojson::object();
  // The readers treat two kinds of bad value differently. A number out of range is pulled to the
  // nearest bound (1 becomes 5, 1000 becomes 300), while an absent or unreadable one gives the
  // default of 10. Fractions are cut, not rounded: 12.7 becomes 12.
  EXPECT_EQ(prefs_worklist_retry_seconds(none), 10);
  EXPECT_EQ(prefs_worklist_retry_seconds({{"worklist_retry_seconds", 1}}), 5);
  EXPECT_EQ(prefs_worklist_retry_seconds({{"worklist_retry_seconds", 1000}}), 300);
  EXPECT_EQ(prefs_worklist_retry_seconds({{"worklist_retry_seconds", "20"}}), 20);
  EXPECT_EQ(prefs_worklist_retry_seconds({{"worklist_retry_seconds", 12.7}}), 12);
  EXPECT_EQ(prefs_worklist_retry_seconds({{"worklist_retry_seconds", "soon"}}), 10);
  EXPECT_EQ(prefs_auto_print_delay_ms(none), 2600);
  EXPECT_EQ(prefs_auto_print_delay_ms({{"auto_print_delay_ms", 100}}), 800);
  EXPECT_EQ(prefs_auto_print_delay_ms({{"auto_print_delay_ms", 99999}}), 15000);
  // Unclamped reader: a value outside any range is returned as stored; unreadable gives the default.
  EXPECT_EQ(prefs_int({{"print_table_font", 400}}, "print_table_font", 10), 400);
  EXPECT_EQ(prefs_int({{"print_table_font", "x"}}, "print_table_font", 10), 10);
  EXPECT_EQ(prefs_int({{"print_table_font", nullptr}}, "print_table_font", 10), 10);

  EXPECT_FALSE(prefs_auto_print_results(none));
  EXPECT_TRUE(prefs_auto_print_results({{"auto_print_results", "false"}}));  // a non-empty text is on
  EXPECT_FALSE(prefs_auto_print_results({{"auto_print_results", 0}}));
  EXPECT_TRUE(prefs_auto_reconnect(none));
  EXPECT_FALSE(prefs_auto_reconnect({{"auto_reconnect", false}}));
  // Null counts as absent and gives the default, here true. The empty text on the next line is a
  // real value and means off, even though the fallback passed is true.
  EXPECT_TRUE(prefs_auto_retry_worklist({{"auto_retry_worklist", nullptr}}));
  EXPECT_FALSE(prefs_flag({{"show_graphics", ""}}, "show_graphics", true));

  EXPECT_EQ(prefs_language({{"language", "RU"}}), "ru");
  EXPECT_EQ(prefs_language({{"language", "de"}}), "uz");
  EXPECT_EQ(prefs_language({{"language", nullptr}}), "uz");
  EXPECT_EQ(prefs_worklist_default_test({{"worklist_default_test", " "}}), "CBC");
  EXPECT_EQ(prefs_worklist_default_test({{"worklist_default_test", "CBC+DIFF"}}), "CBC+DIFF");
  // The order of preference is the stored protocol, then the caller's fallback, then HL7_MLLP when
  // that fallback is empty.
  EXPECT_EQ(prefs_worklist_protocol(none, "ASTM"), "ASTM");
  EXPECT_EQ(prefs_worklist_protocol(none, ""), "HL7_MLLP");
  EXPECT_EQ(prefs_worklist_protocol({{"worklist_protocol", "HL7_PLAIN"}}, "ASTM"), "HL7_PLAIN");
  EXPECT_EQ(prefs_text({{"document_title", nullptr}}, "document_title", "fallback"), "fallback");
}

TEST(PrefTable, EachKeyOnceAndEachDefaultWithinItsRange) {
  std::vector<std::string_view> names;
  for (const PrefEntry& e : pref_table()) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_EQ(std::count(names.begin(), names.end(), e.name), 0);
    names.push_back(e.name);
    // Comparing addresses shows that the search returns the table's own entry, so no earlier entry
    // hides this one.
    EXPECT_EQ(find_pref(e.name), &e);
    // The key pointer is untyped and the type tag tells what it points to; the cast below is valid
    // only after this check.
    if (e.type == PrefType::whole) {
      const auto& k = *static_cast<const WholePref*>(e.key);
      EXPECT_LE(k.low, k.fallback);
      EXPECT_LE(k.fallback, k.high);
    }
  }
  EXPECT_EQ(find_pref("no_such_key"), nullptr);
  // The seeded keys are the base defaults, in the table's order and with its values.
  ojson seeded = ojson::object();
  for (const PrefEntry& e : pref_table())
    if (prefs_base_defaults().contains(e.name)) seeded[std::string(e.name)] = pref_default(e);
  // Dumped text is compared so that a difference in key order or in number form also fails.
  EXPECT_EQ(seeded.dump(), prefs_base_defaults().dump());
}

TEST(PrefTable, TypedReadersFollowTheTable) {
  // One stored object and what the typed readers must make of it. The font shows the contrast with
  // prefs_int: 99 is clamped to 22 here, where prefs_int returns an out-of-range number as stored.
  struct Case {
    const char* what;
    ojson stored;
    long long retry;  // worklist_retry_seconds, 5..300
    long long font;   // print_table_font, 7..22
    bool reconnect;
    std::string clinic;
  };
  const Case cases[] = {
      {"absent", ojson::object(), 10, 10, true, "TAVELO LAB"},
      {"nulls",
       {{"worklist_retry_seconds", nullptr}, {"auto_reconnect", nullptr}, {"clinic_name", nullptr}},
       10,
       10,
       true,
       "TAVELO LAB"},
      {"outside the ranges", {{"worklist_retry_seconds", 1}, {"print_table_font", 99}}, 5, 22, true, "TAVELO LAB"},
      {"texts",
       {{"worklist_retry_seconds", "20.9"}, {"auto_reconnect", ""}, {"clinic_name", ""}},
       20,
       10,
       false,
       "TAVELO LAB"},
      {"not numbers",
       {{"worklist_retry_seconds", "soon"}, {"print_table_font", "big"}, {"clinic_name", 7}},
       10,
       10,
       true,
       "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pref_get(c.stored, pref::worklist_retry_seconds), c.retry);
    // The named reader and the table reader must agree on the same stored value, or two callers
    // would act on different settings.
    EXPECT_EQ(pref_get(c.stored, pref::worklist_retry_seconds), prefs_worklist_retry_seconds(c.stored));
    EXPECT_EQ(pref_get(c.stored, pref::print_table_font), c.font);
    EXPECT_EQ(pref_get(c.stored, pref::auto_reconnect), c.reconnect);
    EXPECT_EQ(pref_get(c.stored, pref::clinic_name), c.clinic);
  }
}

TEST_F(PrefsTest, TheOneWriterKeepsUnknownKeysAndTheirFormsByteForByte) {
  // The values are deliberately of unexpected types, such as a number for the clinic name and a
  // text for the seconds. Reading converts them, but rewriting must not. The base keys are
  // present, in order and in the saved layout, so an unchanged rewrite can match byte for byte.
  const std::string stored =
      "{\n  \"language\": \"ru\",\n  \"preset\": \"graphite\",\n  \"clinic_name\": 12,\n"
      "  \"clinic_info\": \"\",\n  \"document_title\": null,\n  \"logo\": \"\",\n"
      "  \"patient_print_fields\": [\n    \"patient_name\"\n  ],\n"
      "  \"someone_elses\": {\n    \"nested\": [\n      1.5,\n      true\n    ]\n  },\n"
      "  \"worklist_retry_seconds\": \"20\"\n}";
  put(stored);
  const PrefsStore store(DataDir{dir_});
  EXPECT_EQ(store.get(pref::worklist_retry_seconds), 20);
  EXPECT_EQ(store.get(pref::clinic_name), "12");
  // A change that declines writes nothing; a change of nothing writes the file back as it was.
  EXPECT_FALSE(store.update_if([](ojson& p) {
    // The change is made on the object before it declines, which proves that the returned false
    // discards the work and not merely an empty edit.
    p["language"] = "en";
    return false;
  }));
  EXPECT_EQ(slurp(file_), stored);
  store.update([](ojson&) {});
  EXPECT_EQ(slurp(file_), stored);
  // One key set: only its value changes, in place.
  store.set(pref::worklist_retry_seconds, 30LL);
  std::string want = stored;
  // Four characters, the quotes included, give way to two: the key now holds a number where a text
  // stood, and nothing around it moves.
  want.replace(want.find("\"20\""), 4, "30");
  EXPECT_EQ(slurp(file_), want);
}

TEST_F(PrefsTest, ADecliningChangeCreatesNoFile) {
  const PrefsStore store(file_);
  EXPECT_FALSE(store.update_if([](ojson&) { return false; }));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_TRUE(store.update_if([](ojson& p) {
    pref_set(p, pref::auto_print_results, true);
    return true;
  }));
  ojson p = read_prefs(file_);
  // An accepted change on a missing file starts from the defaults, so the result has the base keys
  // plus the one set.
  EXPECT_EQ(keys(p).size(), kBaseKeys.size() + 1);
  EXPECT_EQ(p["auto_print_results"], true);
}
