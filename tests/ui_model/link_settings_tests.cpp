// The rules of the analyzer and system settings tabs: what each save writes, what the tabs start
// from, and the worklist history lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/prefs.hpp"
#include "test_support.hpp"
#include "ui_model/link_settings.hpp"

using namespace vx;

namespace {
// The temporary folder is declared first because the data folder's path is built from it.
struct PrefsFile : ::testing::Test {
  TempDir tmp;
  DataDir dir{tmp.path / "data"};
  // Keys another window wrote survive every save.
  void SetUp() override { save_prefs(dir, ojson{{"language", "ru"}, {"preset", "cbc_signal"}}); }
  // The defaults passed in are empty, so a key the file lacks is not filled in by this read.
  ojson stored() { return read_json_with_defaults(dir.prefs_file(), ojson::object()); }
  // What a save added beyond the keys every preferences file holds.
  ojson added() {
    // The keys are erased from a copy, and erasing an absent one does nothing. A save that changed
    // a base key would not show up here, which is why the language is checked separately through
    // stored().
    ojson p = stored();
    for (const auto& [key, value] : prefs_base_defaults().items()) p.erase(key);
    return p;
  }
};
}  // namespace

// The comparisons are exact, so a save that writes one key too many fails as surely as one that
// misses a key. The 400 seconds go into the file untouched; the limit of 300 is applied when
// link_prefs_of reads them.
TEST_F(PrefsFile, EachSaveWritesExactlyItsKeys) {
  save_reconnect_prefs(dir, false, true, 400);  // stored as given
  EXPECT_EQ(added(),
            (ojson{{"auto_reconnect", false}, {"auto_retry_worklist", true}, {"worklist_retry_seconds", 400}}));
  EXPECT_EQ(stored()["language"], "ru");

  // Writing the file anew drops the keys of the previous save, so the next comparison sees only
  // what its own save added.
  save_prefs(dir, ojson{{"language", "ru"}, {"preset", "cbc_signal"}});
  save_worklist_prefs(dir, "", "  ");  // the receive protocol stays chosen; a blank test is CBC
  EXPECT_EQ(added(), (ojson{{"worklist_protocol", ""}, {"worklist_default_test", "CBC"}}));
  // An empty stored protocol means no choice of its own: the lookup returns the protocol passed as
  // its second argument.
  EXPECT_EQ(prefs_worklist_protocol(stored(), "ASTM"), "ASTM");
  // The test name loses its outer spaces but keeps its case. Both keys are overwritten, so the
  // file needs no reset before this save.
  save_worklist_prefs(dir, "HL7_PLAIN", " diff ");
  EXPECT_EQ(added(), (ojson{{"worklist_protocol", "HL7_PLAIN"}, {"worklist_default_test", "diff"}}));

  save_prefs(dir, ojson{{"language", "ru"}, {"preset", "cbc_signal"}});
  save_auto_print_prefs(dir, true, 3000);
  EXPECT_EQ(added(), (ojson{{"auto_print_results", true}, {"auto_print_delay_ms", 3000}}));
}

// The typed number loses its fraction and is held between 800 and 15000: 1234.9 is stored as 1234,
// 20000 as 15000 and -5 as 800. Both limits are themselves allowed.
TEST_F(PrefsFile, AutoPrintDelayIsCutAndClamped) {
  const struct {
    double typed;
    long long stored;
  } cases[] = {{100, 800}, {20000, 15000}, {1234.9, 1234}, {800, 800}, {15000, 15000}, {-5, 800}};
  for (const auto& c : cases) {
    save_auto_print_prefs(dir, false, c.typed);
    EXPECT_EQ(stored()["auto_print_delay_ms"], c.stored) << c.typed;
  }
}

// An empty object gives the start values. A number outside its range moves to the nearest limit,
// while text that is no number gives the default: a delay of 100 becomes 800, but "abc" becomes
// 2600.
TEST(LinkPrefs, StartValues) {
  const LinkPrefs none = link_prefs_of(ojson::object());
  EXPECT_TRUE(none.auto_reconnect);
  EXPECT_TRUE(none.auto_retry);
  EXPECT_EQ(none.retry_seconds, 10);
  EXPECT_EQ(none.worklist_protocol, "HL7_MLLP");
  EXPECT_EQ(none.default_test, "CBC");
  EXPECT_FALSE(none.auto_print);
  EXPECT_EQ(none.auto_print_delay_ms, 2600);

  const LinkPrefs odd = link_prefs_of(ojson{{"worklist_retry_seconds", 400},
                                            {"auto_print_delay_ms", "abc"},
                                            {"worklist_protocol", "ASTM"},
                                            {"worklist_default_test", ""},
                                            {"auto_reconnect", false}});
  EXPECT_EQ(odd.retry_seconds, 300);
  EXPECT_EQ(odd.auto_print_delay_ms, 2600);
  EXPECT_EQ(odd.worklist_protocol, "ASTM");
  EXPECT_EQ(odd.default_test, "CBC");
  EXPECT_FALSE(odd.auto_reconnect);
  EXPECT_EQ(link_prefs_of(ojson{{"auto_print_delay_ms", 100}}).auto_print_delay_ms, 800);
}

// The order of the choices is part of the check, not just their names. A stored value outside the
// list, such as "AUTO", shows the first choice.
TEST(LinkPrefs, TheProtocolListStartsAtTheStoredChoiceElseHl7Mllp) {
  const std::vector<std::string_view> choices(std::begin(kWorklistProtocols), std::end(kWorklistProtocols));
  EXPECT_EQ(choices, (std::vector<std::string_view>{"HL7_MLLP", "HL7_PLAIN", "ASTM"}));
  const std::pair<const char*, const char*> cases[] = {
      {"", "HL7_MLLP"}, {"HL7_MLLP", "HL7_MLLP"}, {"HL7_PLAIN", "HL7_PLAIN"},
      {"ASTM", "ASTM"}, {"LIS2", "HL7_MLLP"},     {"AUTO", "HL7_MLLP"},
  };
  // An empty value shows HL7_MLLP here, unlike prefs_worklist_protocol, which answers it with the
  // protocol it is given.
  for (auto [stored, shown] : cases)
    EXPECT_EQ(link_prefs_of(ojson{{"worklist_protocol", stored}}).worklist_protocol, shown) << stored;
  // A value of the wrong type falls back like an unknown name and does not throw.
  EXPECT_EQ(link_prefs_of(ojson{{"worklist_protocol", 5}}).worklist_protocol, "HL7_MLLP");
}

TEST(WorklistHistory, NewestFirstInItsLineFormat) {
  // Entries are appended oldest first, so the newest line comes from the end of the array.
  ojson store{{"version", 1}, {"items", ojson::object()}, {"history", ojson::array()}};
  for (int i = 1; i <= 500; ++i)
    store["history"].push_back(ojson{{"updated_at", "2026-01-01T10:00:" + std::to_string(i)},
                                     {"event", i % 2 ? "queued" : "pushed"},
                                     {"sample_id", "S" + std::to_string(i)},
                                     {"patient_name", "Ali " + std::to_string(i)}});
  // The fields are joined by two spaces even when they are empty, so this entry's line begins and
  // ends with two spaces.
  store["history"].push_back(ojson{{"event", "pending"}, {"sample_id", "S501"}});  // no time, no name

  for (std::size_t count : {kHistoryLines, kOlderHistoryLines}) {
    const auto lines = worklist_history_lines(store, count);
    // The size is asserted before any line is indexed. Both counts must stay within the 501
    // entries, or the list would come back shorter than asked.
    ASSERT_EQ(lines.size(), count);
    EXPECT_EQ(lines[0], "  pending  S501  ");
    EXPECT_EQ(lines[1], "2026-01-01T10:00:500  pushed  S500  Ali 500");
    // The last of count lines is entry 501 - count + 1. For a count of 150 that is 352, an even
    // number and so "pushed".
    EXPECT_EQ(lines.back(), "2026-01-01T10:00:" + std::to_string(501 - count + 1) + "  " +
                                ((501 - count + 1) % 2 ? "queued" : "pushed") + "  S" +
                                std::to_string(501 - count + 1) + "  Ali " + std::to_string(501 - count + 1));
  }
  // Asking for more lines than there are entries returns them all. A missing history, or one that
  // is not an array, gives no lines.
  EXPECT_EQ(worklist_history_lines(store, 1000).size(), 501u);
  EXPECT_TRUE(worklist_history_lines(ojson::object(), 150).empty());
  EXPECT_TRUE(worklist_history_lines(ojson{{"history", "broken"}}, 150).empty());
}
