/*
 * Checks the link configuration: normalising model and mode names, laying a model's field maps
 * over a record, matching the allow-list, reading and writing the JSON file, and turning window
 * input into a record. The file tests work in a temporary directory with a fake network, a fake
 * secret store and a log capture. The token takes its own path: loading reads the file and then
 * asks the store, while the save helper writes the file with a blank token and then hands the
 * token to the store. The log observer and the global clock are process-wide, so tests that set
 * them also reset them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/json_io.hpp"
#include "common/log.hpp"
#include "common/manual_clock.hpp"
#include "common/text.hpp"
#include "fakes.hpp"
#include "link/config.hpp"
#include "link/settings_input.hpp"
#include "link/file_limit.hpp"
#include "test_support.hpp"

using namespace vx;
using vx::test::FakeMessageSink;
using vx::test::FakeNetworkInfo;
using vx::test::FakeSecretStore;
namespace fs = std::filesystem;

namespace {

ojson ints(std::initializer_list<int> v) {
  ojson a = ojson::array();
  for (int x : v) a.push_back(x);
  return a;
}

// The library's start-up steps in their order: the file first, then the credential store's answer taken in.
AppConfig load_at_start(const DataDir& dd, NetworkInfo& net, SecretStore& store) {
  std::string file_token;
  // file_token receives a token still lying in the file, which ask_token_store offers to the
  // store. take_stored_token also gets dd because the file is rewritten without the token once the
  // store has taken it.
  AppConfig cfg = load_config_file(dd, net, &file_token);
  take_stored_token(dd, cfg, ask_token_store(store, file_token));
  return cfg;
}

// The library's save steps in their order: the file (without the token), then the token to the store.
void save_as_settings(const DataDir& dd, AppConfig& cfg, SecretStore& store) {
  // If the file write throws, the store is not reached and keeps its old entry.
  save_config_file(dd, cfg);
  store_token(cfg.django_api_token, store);
}

// Collects the program log lines written during a test.
struct LogCapture {
  std::vector<std::pair<std::string, std::string>> lines;
  LogCapture() {
    set_log_echo(false);
    // The observer captures this, so the capture must not be copied or moved and the destructor
    // has to unset it. Both views are copied into strings, as the text behind them may be gone
    // after the call.
    set_log_observer([this](std::string_view lvl, std::string_view msg) { lines.emplace_back(lvl, msg); });
  }
  ~LogCapture() { set_log_observer(nullptr); }
  bool any_contains(std::string_view needle) const {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const auto& l) { return l.second.find(needle) != std::string::npos; });
  }
  bool warned(std::string_view needle) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return l.first == "WARNING" && l.second.find(needle) != std::string::npos;
    });
  }
};

struct ConfigFixture : ::testing::Test {
  TempDir tmp;
  DataDir dd{tmp.path};
  FakeNetworkInfo net{{"10.0.0.5", "192.168.1.10"}};
  FakeSecretStore store;
  LogCapture log;

  void write_file(const std::string& text) { write_text_atomic(dd.config_file(), text); }
  ojson file_json() { return ojson::parse(read_text(dd.config_file())); }
  std::vector<fs::path> bad_files() {
    std::vector<fs::path> out;
    // rfind with start 0 is a plain starts-with test; the rest of the name is a time stamp that
    // differs from run to run.
    for (auto& e : fs::directory_iterator(tmp.path))
      if (e.path().filename().string().rfind("vexal_lis_config.json.bad-", 0) == 0) out.push_back(e.path());
    return out;
  }
};

}  // namespace

TEST(ConfigModels, ModelNormalisation) {
  // Unknown names fall back to AUTO_MINDRAY without an error. Several pairs show that the accepted
  // spellings follow no general rule: "mindray__bc-20" resolves but "Mindray BC-30" does not,
  // "Bc6000" resolves but "bc_6000" does not, and GENERIC_HL7_ASTM is recognised in capitals but
  // not in small letters.
  const std::pair<const char*, const char*> cases[] = {
      {"", "AUTO_MINDRAY"},
      {"   ", "AUTO_MINDRAY"},
      {"MINDRAY_BC20", "MINDRAY_BC20"},
      {" GENERIC_HL7_ASTM ", "GENERIC_HL7_ASTM"},
      {"mindray_bc20", "MINDRAY_BC20"},
      {"mindray__bc-20", "MINDRAY_BC20"},
      {"Mindray  \t BC20", "MINDRAY_BC20"},
      {"generic_hl7_astm", "AUTO_MINDRAY"},
      {"Mindray BC-30", "AUTO_MINDRAY"},
      {"bc-30", "MINDRAY_BC30"},
      {"bc3000", "MINDRAY_BC3000"},
      {"BC-3600", "MINDRAY_BC3600"},
      {"bc-5000", "MINDRAY_BC5000"},
      {"bc_6000", "AUTO_MINDRAY"},
      {"Bc6000", "MINDRAY_BC6000"},
      {"generic", "GENERIC_HL7_ASTM"},
      {"hl7", "GENERIC_HL7_ASTM"},
      {"astm", "GENERIC_HL7_ASTM"},
      {"mindray_auto", "AUTO_MINDRAY"},
      {"auto", "AUTO_MINDRAY"},
      {"XN-1000", "AUTO_MINDRAY"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_analyzer_model(in), want) << "input '" << in << "'";
  EXPECT_EQ(analyzer_model_keys().size(), 8u);
}

TEST(ConfigModels, ModeNormalisation) {
  // Outer blanks and letter case are ignored, but the name must otherwise be exact: "HL7 MLLP"
  // with a space and the shortened "HL7" both end as AUTO.
  const std::pair<const char*, const char*> cases[] = {
      {"", "AUTO"},     {"  ", "AUTO"},  {"astm", "ASTM"}, {" hl7_mllp ", "HL7_MLLP"}, {"Hl7_Plain", "HL7_PLAIN"},
      {"AUTO", "AUTO"}, {"HL7", "AUTO"}, {"MLLP", "AUTO"}, {"HL7 MLLP", "AUTO"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalize_mode(in), want) << "input '" << in << "'";
}

TEST(ConfigModels, MindrayListsLeadAndRecordEntriesFollow) {
  AppConfig cfg;
  cfg.analyzer_model = "MINDRAY_BC20";
  // The Mindray list 3, 2, 4, 18 comes first; of the record's 5 and 3, the 3 is already there and
  // is dropped, and the 5 goes to the end. In the same way the record's 7, 5 behind the profile's
  // 5, 6 gives 5, 6, 7.
  cfg.hl7_mapping["sample_id_fields"] = ints({5, 3});
  cfg.hl7_mapping["obx_value_field"] = 9;  // scalars: the record's own value wins
  cfg.astm_mapping["patient_name_fields"] = ints({7, 5});
  ojson hl7 = effective_hl7_mapping(&cfg);
  EXPECT_EQ(hl7["sample_id_fields"], ints({3, 2, 4, 18, 5}));
  EXPECT_EQ(hl7["obx_value_field"], 9);
  EXPECT_EQ(hl7["orc_sample_id_fields"], ints({2, 3, 4}));
  EXPECT_EQ(hl7["sac_sample_id_fields"], ints({3, 10, 2}));
  EXPECT_EQ(effective_astm_mapping(&cfg)["patient_name_fields"], ints({5, 6, 7}));

  // Idempotent: merging the merged record again changes nothing.
  AppConfig again = cfg;
  // This must hold because the merged maps are what gets saved: if a second merge added entries,
  // the lists would grow with repeated loading and saving.
  apply_analyzer_profile(again);
  AppConfig twice = again;
  apply_analyzer_profile(twice);
  EXPECT_EQ(again.hl7_mapping, twice.hl7_mapping);
  EXPECT_EQ(again.astm_mapping, twice.astm_mapping);
  EXPECT_EQ(again.hl7_mapping, hl7);
}

TEST(ConfigModels, GenericModelKeepsRecordMapsAndMode) {
  AppConfig cfg;
  cfg.analyzer_model = "GENERIC_HL7_ASTM";
  cfg.protocol_mode = "hl7_mllp";
  // Emptying the map makes it visible which entries come from the default map. They appear in the
  // effective map but are not written into the record, whose map still has one entry after
  // apply_analyzer_profile.
  cfg.hl7_mapping = ojson::object();
  cfg.hl7_mapping["sample_id_fields"] = ints({5, 3});
  ojson hl7 = effective_hl7_mapping(&cfg);
  EXPECT_EQ(hl7["sample_id_fields"], ints({5, 3}));
  EXPECT_EQ(hl7["patient_id_fields"], ints({3, 2, 4}));  // default map underneath
  EXPECT_FALSE(hl7.contains("orc_sample_id_fields"));

  apply_analyzer_profile(cfg);
  EXPECT_EQ(cfg.protocol_mode, "hl7_mllp");  // left as it is
  EXPECT_EQ(cfg.hl7_mapping.size(), 1u);     // left as it is

  AppConfig mindray;
  mindray.protocol_mode = " hl7_plain";
  // Unlike the generic model, the Mindray profile also normalises the mode.
  apply_analyzer_profile(mindray);
  EXPECT_EQ(mindray.protocol_mode, "HL7_PLAIN");
  mindray.protocol_mode = "";
  apply_analyzer_profile(mindray);
  EXPECT_EQ(mindray.protocol_mode, "AUTO");
}

TEST(ConfigModels, NoRecordMeansTheDefaultRecord) {
  AppConfig def;
  EXPECT_EQ(effective_hl7_mapping(nullptr), effective_hl7_mapping(&def));
  EXPECT_EQ(effective_astm_mapping(nullptr)["sample_id_fields"], ints({2, 3, 4}));
}

TEST(ConfigAllowList, ParsingAndMatching) {
  EXPECT_EQ(parse_allowed_ips(" 192.168.1.0/24;; 10.0.0.5,\t\n*  "),
            (std::vector<std::string>{"192.168.1.0/24", "10.0.0.5", "*"}));
  EXPECT_TRUE(parse_allowed_ips(" ,; \t").empty());

  struct Case {
    const char* list;
    const char* ip;
    bool want;
  } cases[] = {
      {"", "8.8.8.8", true},
      {" ; ", "8.8.8.8", true},
      {"192.168.1.0/24; 10.0.0.5", "192.168.1.77", true},
      {"192.168.1.0/24; 10.0.0.5", "10.0.0.5", true},
      {"192.168.1.0/24; 10.0.0.5", "10.0.0.6", false},
      {"192.168.1.0/24; 10.0.0.5", "192.168.2.1", false},
      {"192.168.1.7/24", "192.168.1.200", true},  // host bits allowed
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/32", "10.1.2.4", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"192.168.1.0/255.255.255.0", "192.168.1.9", true},
      {"*", "203.0.113.9", true},
      {"10.0.0.5, *", "1.1.1.1", true},
      {"192.168.1.*", "192.168.1.5", false},     // neither "*" nor a network
      {"192.168.1.0/33", "192.168.1.5", false},  // not a valid network: skipped
      {"garbage/24", "192.168.1.5", false},
      {"192.168.1.0/24", "not-an-ip", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "192.168.1.5", false},
      {"localhost", "localhost", true},  // exact text match
  };
  for (const auto& c : cases)
    EXPECT_EQ(allowed_client(c.ip, parse_allowed_ips(c.list)), c.want) << c.list << " vs " << c.ip;
}

// ---- the file ----

TEST_F(ConfigFixture, FirstStartWritesTheDefaultFile) {
  // A missing file is not a damaged one, so nothing is moved aside. The best local address is
  // filled in before the file is written, which is why it shows up in the text.
  AppConfig cfg = load_at_start(dd, net, store);
  EXPECT_EQ(cfg.display_ip, "192.168.1.10");
  const char* expected = R"({
  "bind_ip": "0.0.0.0",
  "display_ip": "192.168.1.10",
  "port": 5000,
  "allowed_client_ips": "",
  "analyzer_ip": "",
  "analyzer_port": 0,
  "analyzer_model": "AUTO_MINDRAY",
  "protocol_mode": "AUTO",
  "auto_ack": true,
  "strict_astm_checksum": false,
  "send_ack_on_parse_error": true,
  "hl7_ack_success_code": "AA",
  "hl7_ack_error_code": "AE",
  "hl7_ack_message_type": "ACK",
  "hl7_mapping": {
    "patient_id_fields": [
      3,
      2,
      4
    ],
    "patient_name_fields": [
      5
    ],
    "sample_id_fields": [
      3,
      2,
      4,
      18
    ],
    "obx_test_field": 3,
    "obx_value_field": 5,
    "obx_unit_field": 6,
    "obx_reference_field": 7,
    "obx_flag_field": 8,
    "obx_status_field": 11,
    "test_code_component": 0,
    "test_name_component": 1,
    "orc_sample_id_fields": [
      2,
      3,
      4
    ],
    "spm_sample_id_fields": [
      2,
      3
    ],
    "sac_sample_id_fields": [
      3,
      10,
      2
    ]
  },
  "astm_mapping": {
    "patient_id_fields": [
      3,
      2,
      4
    ],
    "patient_name_fields": [
      5,
      6
    ],
    "sample_id_fields": [
      2,
      3,
      4
    ],
    "result_test_field": 2,
    "result_value_field": 3,
    "result_unit_field": 4,
    "result_reference_field": 5,
    "result_flag_field": 6,
    "result_status_field": 8
  },
  "save_raw_messages": true,
  "save_results_jsonl": true,
  "save_results_csv": true,
  "show_hex": true,
  "show_control": true,
  "max_raw_days": 30,
  "max_log_days": 60,
  "django_api_enabled": false,
  "django_api_url": ")";
  // The text is compared byte for byte, so key order, the two-space indent and the lack of a final
  // newline are part of what is checked.
  std::string want = std::string(expected) + DEFAULT_DJANGO_API_URL + "\",\n  \"django_api_token\": \"\"\n}";
  EXPECT_EQ(read_text(dd.config_file()), want);
  EXPECT_TRUE(bad_files().empty());
}

TEST_F(ConfigFixture, LoadForcesSwitchesNormalisesModelAndMergesMaps) {
  ojson j = ojson::object();
  j["analyzer_model"] = "bc-5000";
  j["strict_astm_checksum"] = true;
  j["auto_ack"] = false;
  j["display_ip"] = "";
  j["hl7_mapping"] = {{"sample_id_fields", ints({5, 3})}};
  j["display_name"] = "Ünknown ключ";  // unknown keys are ignored
  write_file(dump_pretty(j));
  const std::string before = read_text(dd.config_file());

  AppConfig cfg = load_at_start(dd, net, store);
  EXPECT_EQ(cfg.analyzer_model, "MINDRAY_BC5000");
  // These two switches are forced whatever the file says: true in the file becomes false here, and
  // false becomes true on the next line.
  EXPECT_FALSE(cfg.strict_astm_checksum);
  EXPECT_TRUE(cfg.auto_ack);
  EXPECT_EQ(cfg.display_ip, "192.168.1.10");
  EXPECT_EQ(cfg.hl7_mapping["sample_id_fields"], ints({3, 2, 4, 18, 5}));
  EXPECT_EQ(cfg.hl7_mapping["orc_sample_id_fields"], ints({2, 3, 4}));
  EXPECT_EQ(cfg.astm_mapping["patient_name_fields"], ints({5, 6}));
  EXPECT_EQ(read_text(dd.config_file()), before);  // loading a good file does not rewrite it

  save_as_settings(dd, cfg, store);
  ojson saved = file_json();
  EXPECT_FALSE(saved.contains("display_name"));
  EXPECT_EQ(saved["analyzer_model"], "MINDRAY_BC5000");
  EXPECT_EQ(saved["strict_astm_checksum"], false);
  // The file written above had no bind_ip and began with analyzer_model; the saved one follows the
  // record's own key order.
  EXPECT_EQ(saved.begin().key(), "bind_ip");

  // The generic model keeps the file's own list.
  j["analyzer_model"] = "GENERIC_HL7_ASTM";
  write_file(dump_pretty(j));
  EXPECT_EQ(load_at_start(dd, net, store).hl7_mapping["sample_id_fields"], ints({5, 3}));
}

TEST_F(ConfigFixture, DamagedFileIsMovedAsideAndReplaced) {
  const char* damaged[] = {
      "{\"port\": 5000, \"django_api_token\": \"tok-SECRET-1\"",  // not JSON
      "{\"django_api_token\": \"tok-SECRET-1",                    // parser would quote this
      "{\"port\": tok-SECRET-1}",
      "[\"tok-SECRET-1\"]",  // not an object
  };
  store.entries[TOKEN_SECRET_KEY] = "stored-token";
  for (const char* text : damaged) {
    for (auto& p : bad_files()) fs::remove(p);
    log.lines.clear();
    write_file(text);
    AppConfig cfg = load_at_start(dd, net, store);
    EXPECT_EQ(cfg.port, DEFAULT_PORT) << text;
    EXPECT_EQ(cfg.django_api_token, "stored-token") << "the store entry survives a damaged file";
    auto bad = bad_files();
    ASSERT_EQ(bad.size(), 1u) << text;
    EXPECT_EQ(read_text(bad[0]), text);
    // cfg holds "stored-token" by now, so this equality rests on config_to_json leaving the token
    // blank, as the file does.
    EXPECT_EQ(file_json(), config_to_json(cfg));
    EXPECT_TRUE(log.warned("Config read failed: ")) << text;
    EXPECT_FALSE(log.any_contains("tok-SECRET-1")) << "log carries file contents for " << text;
  }
  EXPECT_EQ(store.entries[TOKEN_SECRET_KEY], "stored-token");
}

// One field that cannot be read takes its own default; every other field of the file is kept,
// the allow-list and the analyzer's address above all, and the log names the field.
TEST_F(ConfigFixture, OneUnreadableFieldTakesItsDefaultAndTheRestIsKept) {
  struct Case {
    const char* key;
    ojson value;
  };
  // A value must have the right JSON type as well as range: "5100" in quotes, 1e3, which is read
  // as a floating-point number, and 1 for a boolean are refused rather than converted. Port 0 is
  // refused, while 0 is the default of analyzer_port. The last port is the largest unsigned 64-bit
  // value, so the range check has to cope with more than a signed 64-bit number can hold.
  const Case cases[] = {
      {"port", "5100"},
      {"port", 50.5},
      {"port", 70000},
      {"port", 0},
      {"port", 65536},
      {"port", -1},
      {"port", 1e3},
      {"port", nullptr},
      {"port", ojson::array({5100})},
      {"analyzer_port", "6039"},
      {"analyzer_port", 65536},
      {"analyzer_port", -5},
      {"analyzer_model", nullptr},
      {"analyzer_model", 3},
      {"bind_ip", false},
      {"protocol_mode", ojson::object()},
      {"save_raw_messages", 1},
      {"show_hex", "yes"},
      {"hl7_mapping", ojson::array({1, 2})},
      {"astm_mapping", "x"},
      {"max_raw_days", -1},
      {"max_raw_days", "30"},
      {"django_api_enabled", nullptr},
      {"django_api_url", 7},
      {"django_api_token", 12345},
      {"allowed_client_ips", ojson::array({"10.0.0.9"})},
      {"max_log_days", 9.5},
      {"port", 18446744073709551615ull},
  };
  // Many of the values set here differ from their defaults, for example port 5200 against 5000, so
  // a field that was reset by mistake shows up in the comparison.
  ojson good = config_to_json(AppConfig{});
  good["port"] = 5200;
  good["allowed_client_ips"] = "10.0.0.9";
  good["analyzer_ip"] = "10.0.0.77";
  good["analyzer_port"] = 6039;
  good["analyzer_model"] = "MINDRAY_BC30";
  good["bind_ip"] = "0.0.0.0";
  good["save_raw_messages"] = false;
  good["max_raw_days"] = 7;
  good["django_api_enabled"] = true;
  good["django_api_url"] = "https://example.test/api/lis/result/";
  const AppConfig defaults;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    for (auto& p : bad_files()) fs::remove(p);
    log.lines.clear();
    ojson j = good;
    j[c.key] = c.value;
    const std::string text = dump_pretty(j);
    write_file(text);
    AppConfig cfg = load_at_start(dd, net, store);
    EXPECT_TRUE(bad_files().empty()) << "a file with one bad field is no damaged file";
    EXPECT_EQ(read_text(dd.config_file()), text) << "loading does not rewrite it";
    EXPECT_TRUE(log.warned(std::string("Config field replaced by its default (") + c.key + ": "));
    EXPECT_FALSE(log.warned("Config read failed"));
    const ojson got = config_to_json(cfg);
    // The replaced field has its default; every other field is the file's.
    for (auto it = good.begin(); it != good.end(); ++it) {
      // The maps and the display address are skipped because loading changes them even when they
      // are readable; for a bad map the test relies on the warning above and on the other fields.
      if (it.key() == "hl7_mapping" || it.key() == "astm_mapping") continue;  // the profile lays over them
      const ojson want = it.key() == c.key ? config_to_json(defaults)[it.key()] : it.value();
      if (it.key() == "display_ip") continue;  // filled with the best local address
      EXPECT_EQ(got[it.key()], want) << it.key();
    }
  }
  // Out-of-range ports are refused with the settings' own port error.
  log.lines.clear();
  ojson j = good;
  j["port"] = 70000;
  write_file(dump_pretty(j));
  load_at_start(dd, net, store);
  EXPECT_TRUE(log.warned("port: Port 1 dan 65535 gacha bo'lishi kerak."));
}

// A configuration that can be neither read nor written (here: a folder by its name, and the name
// it would be moved aside to taken) ends the start-up with that error instead of running on.
TEST_F(ConfigFixture, NeitherReadableNorWritableFileEndsTheStart) {
  ManualClock clock;
  set_global_clock(&clock);
  // Declared after clock and so destroyed before it, which resets the global pointer however the
  // test is left.
  struct Restore {
    ~Restore() { set_global_clock(nullptr); }
  } restore;
  // A folder with something in it can neither be read as a file nor be replaced by renaming a file
  // onto it.
  fs::create_directories(dd.config_file() / "inside");
  // The clock stands still, so the stamp moving it aside will be the next microsecond.
  std::string stamp = compact_ts();
  // The last six digits are the microseconds. Turning them into a number loses the leading zeros,
  // so they are put back: "000041" becomes 42 and then "000042".
  const long long us = std::stoll(stamp.substr(stamp.size() - 6)) + 1;
  stamp.replace(stamp.size() - 6, 6, std::string(6 - std::to_string(us).size(), '0') + std::to_string(us));
  fs::path aside = dd.config_file();
  aside += ".bad-" + stamp;
  fs::create_directories(aside / "taken");
  try {
    load_config_file(dd, net);
    ADD_FAILURE() << "the start went on";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("neither moved aside nor written"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_directory(dd.config_file() / "inside"));
}

// A write that fails halfway (a full disk) leaves the file as it was and no temporary beside it;
// a read-only file in a writable folder is replaced, as every store is.
TEST_F(ConfigFixture, AWriteThatFailsLeavesTheFileWhole) {
  AppConfig cfg;
  cfg.port = 5077;
  save_as_settings(dd, cfg, store);
  const std::string before = read_text(dd.config_file());
  cfg.port = 6001;
  cfg.allowed_client_ips = std::string(4000, 'x');  // longer than the limit lets through
  {
    // The limit allows 100 bytes more than the old file, while the new text is about 4000 bytes
    // longer, so the write starts and then breaks off. The block ends the limit before the later
    // save.
    vxtest::FsizeLimit limit(before.size() + 100);
    EXPECT_THROW(save_as_settings(dd, cfg, store), std::exception);
  }
  EXPECT_EQ(read_text(dd.config_file()), before);
  for (const auto& e : fs::directory_iterator(dd.root))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();

  // Writing into a read-only file would fail, but putting a new file in its place needs write
  // permission on the folder and not on the file.
  fs::permissions(dd.config_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  cfg.allowed_client_ips.clear();
  save_as_settings(dd, cfg, store);
  EXPECT_EQ(load_config_file(dd, net).port, 6001);
}

// ---- the token ----

TEST_F(ConfigFixture, TokenComesFromTheStoreAndNeverReachesTheFile) {
  store.entries[TOKEN_SECRET_KEY] = "tok-A";
  AppConfig cfg = load_at_start(dd, net, store);
  EXPECT_EQ(cfg.django_api_token, "tok-A");
  EXPECT_EQ(file_json()["django_api_token"], "");

  cfg.django_api_token = "tok-B";
  save_as_settings(dd, cfg, store);
  EXPECT_EQ(store.entries[TOKEN_SECRET_KEY], "tok-B");
  EXPECT_EQ(read_text(dd.config_file()).find("tok-B"), std::string::npos);

  // An empty token removes the entry instead of storing an empty string.
  cfg.django_api_token = "";
  save_as_settings(dd, cfg, store);
  EXPECT_FALSE(store.entries.count(TOKEN_SECRET_KEY));
}

TEST_F(ConfigFixture, TokenInAnOlderFileMovesIntoTheStore) {
  ojson j = config_to_json(AppConfig{});
  j["django_api_token"] = "tok-OLD";
  j["port"] = 5100;
  write_file(dump_pretty(j));

  // The load rewrites the file here, unlike an ordinary load: once the store has the token it is
  // blanked in the file, and port 5100 must survive that rewrite.
  AppConfig cfg = load_at_start(dd, net, store);
  EXPECT_EQ(cfg.django_api_token, "tok-OLD");
  EXPECT_EQ(cfg.port, 5100);
  EXPECT_EQ(store.entries[TOKEN_SECRET_KEY], "tok-OLD");
  EXPECT_EQ(read_text(dd.config_file()).find("tok-OLD"), std::string::npos);
  EXPECT_EQ(file_json()["django_api_token"], "");
  EXPECT_EQ(file_json()["port"], 5100);
  EXPECT_FALSE(log.any_contains("tok-OLD"));
}

TEST_F(ConfigFixture, StoreDownKeepsTheTokenForTheSessionOnly) {
  ojson j = config_to_json(AppConfig{});
  j["django_api_token"] = "tok-OLD";
  write_file(dump_pretty(j));
  store.available = false;

  // The older file keeps its token until the store takes it: nothing is lost.
  AppConfig cfg = load_at_start(dd, net, store);
  EXPECT_EQ(cfg.django_api_token, "tok-OLD");
  EXPECT_EQ(file_json()["django_api_token"], "tok-OLD");
  EXPECT_TRUE(log.warned("Credential store did not answer"));

  cfg.django_api_token = "tok-NEW";
  // Saving blanks the token in the file even though the store cannot take it, so tok-NEW lives
  // only in cfg and the next start comes up without one.
  save_as_settings(dd, cfg, store);
  EXPECT_EQ(cfg.django_api_token, "tok-NEW");
  EXPECT_EQ(file_json()["django_api_token"], "");
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(log.any_contains("tok-OLD"));
  EXPECT_FALSE(log.any_contains("tok-NEW"));

  // With a clean file and the store still down, the load warns and starts without a token.
  log.lines.clear();
  AppConfig again = load_at_start(dd, net, store);
  EXPECT_EQ(again.django_api_token, "");
  EXPECT_TRUE(log.warned("Credential store did not answer"));
}

TEST_F(ConfigFixture, UnwritableDataDirectoryThrowsOnFirstStart) {
  // Neither loading nor saving creates missing parent folders; the error goes up to the caller, so
  // a start does not go on with settings it cannot keep.
  DataDir missing{tmp.path / "no" / "such" / "dir"};
  EXPECT_THROW(load_at_start(missing, net, store), std::exception);
  EXPECT_THROW(
      {
        AppConfig c;
        save_as_settings(missing, c, store);
      },
      std::exception);
}

// ---- the window input ----

TEST(SettingsInputSeed, SeedsFromTheRecord) {
  AppConfig cfg;
  cfg.analyzer_model = "bc-20";
  cfg.analyzer_port = 0;
  cfg.django_api_token = "t";
  // An analyzer port of 0 stands for none and is shown as an empty text, while the other numbers
  // become plain text. The model name is normalised on the way.
  SettingsInput in = settings_input_from(cfg);
  EXPECT_EQ(in.analyzer_port, "");
  EXPECT_EQ(in.analyzer_model, "MINDRAY_BC20");
  EXPECT_EQ(in.port, "5000");
  EXPECT_EQ(in.max_raw_days, "30");
  EXPECT_EQ(in.django_token, "t");
  cfg.analyzer_port = 5100;
  EXPECT_EQ(settings_input_from(cfg).analyzer_port, "5100");
}

TEST(SettingsInputRead, InvalidNumbersShowTheirBoxInOrder) {
  // Input is checked in the order port, raw days, analyzer port and stops at the first error, so
  // "50.5", "-1", "x" brings up the port box alone. An empty analyzer port is valid, but an empty
  // port or day count is not.
  struct Case {
    const char* port;
    const char* raw_days;
    const char* an_port;
    const char* title;
    const char* text;
  } cases[] = {
      {"0", "30", "", "Port xato", "Port 1 dan 65535 gacha bo'lishi kerak."},
      {"65536", "30", "", "Port xato", "Port 1 dan 65535 gacha bo'lishi kerak."},
      {"", "30", "", "Port xato", "Port 1 dan 65535 gacha bo'lishi kerak."},
      {"50.5", "-1", "x", "Port xato", "Port 1 dan 65535 gacha bo'lishi kerak."},
      {"5000", "-1", "", "Raw kun xato", "Raw kun 0 yoki undan katta butun son bo'lishi kerak."},
      {"5000", "abc", "x", "Raw kun xato", "Raw kun 0 yoki undan katta butun son bo'lishi kerak."},
      {"5000", "", "", "Raw kun xato", "Raw kun 0 yoki undan katta butun son bo'lishi kerak."},
      {"5000", "30", "-1", "Analyzer port xato", "Analyzer port bo'sh, 0 yoki 1..65535 oralig'ida bo'lishi kerak."},
      {"5000", "30", "65536", "Analyzer port xato", "Analyzer port bo'sh, 0 yoki 1..65535 oralig'ida bo'lishi kerak."},
      {"5000", "30", "port", "Analyzer port xato", "Analyzer port bo'sh, 0 yoki 1..65535 oralig'ida bo'lishi kerak."},
  };
  FakeNetworkInfo net({"192.168.1.10"});
  for (const auto& c : cases) {
    FakeMessageSink sink;
    SettingsInput in = settings_input_from(AppConfig{});
    in.port = c.port;
    in.max_raw_days = c.raw_days;
    in.analyzer_port = c.an_port;
    EXPECT_FALSE(read_cfg_from_ui(in, net, sink).has_value()) << c.port << "/" << c.raw_days << "/" << c.an_port;
    ASSERT_EQ(sink.boxes.size(), 1u);
    EXPECT_EQ(sink.last().kind, MessageSink::Kind::error);
    EXPECT_EQ(sink.last().title, c.title);
    EXPECT_EQ(sink.last().text, c.text);
  }
}

TEST(SettingsInputRead, BuildsANormalisedRecord) {
  FakeNetworkInfo net({"192.168.1.10"});
  FakeMessageSink sink;
  SettingsInput in;
  in.bind_ip = "  ";
  in.display_ip = "";
  in.port = " 5001 ";
  in.allowed_ips = " 10.0.0.5 ";
  in.analyzer_ip = " 192.168.1.50 ";
  in.analyzer_model = "bc-5000";
  in.protocol_mode = "astm";
  in.django_url = " https://example.test/api/lis/result/ ";
  in.django_token = " tok ";
  in.max_raw_days = "0";
  in.save_csv = false;
  in.strict_astm = true;
  in.auto_ack = false;
  for (const char* an_port : {"", "0", " 0 "}) {
    in.analyzer_port = an_port;
    auto cfg = read_cfg_from_ui(in, net, sink);
    ASSERT_TRUE(cfg.has_value()) << "analyzer port '" << an_port << "'";
    EXPECT_EQ(cfg->analyzer_port, 0);
  }
  in.analyzer_port = "5100";
  auto cfg = read_cfg_from_ui(in, net, sink);
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(sink.empty());
  EXPECT_EQ(cfg->bind_ip, "0.0.0.0");
  EXPECT_EQ(cfg->display_ip, "192.168.1.10");
  EXPECT_EQ(cfg->port, 5001);
  EXPECT_EQ(cfg->allowed_client_ips, "10.0.0.5");
  EXPECT_EQ(cfg->analyzer_ip, "192.168.1.50");
  EXPECT_EQ(cfg->analyzer_port, 5100);
  EXPECT_EQ(cfg->analyzer_model, "MINDRAY_BC5000");
  EXPECT_EQ(cfg->protocol_mode, "ASTM");
  EXPECT_EQ(cfg->django_api_url, "https://example.test/api/lis/result/");
  EXPECT_EQ(cfg->django_api_token, "tok");
  EXPECT_EQ(cfg->max_raw_days, 0);
  EXPECT_EQ(cfg->max_log_days, 60);
  // save_csv is taken as entered, but the next two switches are forced against the input, as they
  // are when a file is loaded.
  EXPECT_FALSE(cfg->save_results_csv);
  EXPECT_TRUE(cfg->auto_ack);
  EXPECT_FALSE(cfg->strict_astm_checksum);
  // No maps are set in the input, and the record ends up with the ones used when there is no
  // record at all, although its model is MINDRAY_BC5000.
  EXPECT_EQ(cfg->hl7_mapping, effective_hl7_mapping(nullptr));
}

TEST_F(ConfigFixture, SaveSettingsFollowsTheRouteTowardTheAnalyzer) {
  FakeMessageSink sink;
  std::vector<std::string> window_log;
  auto add_log = [&](const std::string& s) { window_log.push_back(s); };
  AppConfig app_cfg;
  app_cfg.port = 4321;

  // Refused input: nothing stored, nothing written.
  SettingsInput in = settings_input_from(app_cfg);
  in.port = "0";
  // The input is validated before anything is changed, so app_cfg, the file and the window log
  // stay as they were.
  EXPECT_FALSE(save_settings_core(in, app_cfg, dd, net, "", sink, add_log));
  EXPECT_EQ(app_cfg.port, 4321);
  EXPECT_FALSE(fs::exists(dd.config_file()));
  EXPECT_TRUE(window_log.empty());

  // A loopback analyzer address leaves the display address as entered.
  in = settings_input_from(app_cfg);
  in.bind_ip = "192.168.1.10";
  in.display_ip = "172.20.0.9";
  in.analyzer_ip = "127.0.0.1";
  in.django_token = "tok-S";
  ASSERT_TRUE(save_settings_core(in, app_cfg, dd, net, "", sink, add_log));
  EXPECT_EQ(app_cfg.display_ip, "172.20.0.9");
  EXPECT_EQ(app_cfg.bind_ip, "0.0.0.0");
  EXPECT_EQ(in.bind_ip, "0.0.0.0");
  EXPECT_EQ(file_json()["display_ip"], "172.20.0.9");
  EXPECT_EQ(file_json()["bind_ip"], "0.0.0.0");
  EXPECT_EQ(file_json()["django_api_token"], "");
  // save_settings_core gets no secret store, so it leaves the token in app_cfg and blank in the
  // file; putting it into the store is a separate step.
  EXPECT_EQ(app_cfg.django_api_token, "tok-S");
  EXPECT_EQ(window_log, std::vector<std::string>{"Sozlamalar saqlandi."});

  // So does one of this computer's own addresses.
  in.analyzer_ip = "10.0.0.5";
  ASSERT_TRUE(save_settings_core(in, app_cfg, dd, net, "", sink, add_log));
  EXPECT_EQ(app_cfg.display_ip, "172.20.0.9");

  // A foreign analyzer address: the address routed toward it becomes the display address.
  net.routes["192.168.5.20"] = "192.168.5.3";
  in.analyzer_ip = "192.168.5.20";
  ASSERT_TRUE(save_settings_core(in, app_cfg, dd, net, "", sink, add_log));
  EXPECT_EQ(app_cfg.display_ip, "192.168.5.3");
  EXPECT_EQ(in.display_ip, "192.168.5.3");
  EXPECT_EQ(file_json()["display_ip"], "192.168.5.3");
  EXPECT_EQ(file_json()["analyzer_ip"], "192.168.5.20");
  EXPECT_TRUE(sink.boxes.size() == 1);  // only the refused port
}
