/*
 * Checks how stored preferences are read: defaults for unusable files, conversion and clamping of
 * the scale, truth values of the switches, and keys that are carried along. Each test gets its own
 * temporary directory, and load() writes the given text there and reads it back through
 * load_ui_prefs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "reports/ui_prefs.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

class UiPrefsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("vx_uiprefs_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // With an error code remove_all reports failure without throwing, so a failed cleanup does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  UiPrefs load(const std::string& text) {
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // read below. Opening also truncates, so repeated calls replace the earlier content.
    std::ofstream(DataDir{dir_}.ui_prefs_file(), std::ios::binary) << text;
    return load_ui_prefs(DataDir{dir_});
  }
  fs::path dir_;
};

void expect_defaults(const UiPrefs& p) {
  EXPECT_EQ(p.theme, "light");
  EXPECT_EQ(p.ui_scale, 1.0);
  EXPECT_TRUE(p.print_wbc_rbc_plt_messages);
  EXPECT_TRUE(p.dedupe_graphs_by_hash);
}

}  // namespace

TEST_F(UiPrefsFile, MissingOrUnusableFileGivesDefaults) {
  // Has to run before the first load(), which creates the file.
  expect_defaults(load_ui_prefs(DataDir{dir_}));
  expect_defaults(load("[1, 2]"));
  expect_defaults(load("{\"theme\": \"dark\""));
  expect_defaults(load(""));
}

TEST_F(UiPrefsFile, ScaleIsConvertedAndClamped) {
  struct Case {
    const char* stored;
    double want;
  };
  // Numeric strings convert; 2 clamps to 1.45 and 0.5 to 0.85. 1e999 overflows a double and gives
  // the default, not the upper bound.
  const Case cases[] = {{"2", 1.45},  {"0.5", 0.85}, {"\"big\"", 1.0}, {"\"1.2\"", 1.2},
                        {"1.1", 1.1}, {"null", 1.0}, {"[1]", 1.0},     {"1e999", 1.0}};
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(load(std::string("{\"ui_scale\": ") + c.stored + "}").ui_scale, c.want) << c.stored;
}

TEST_F(UiPrefsFile, ThemeAndSwitches) {
  EXPECT_EQ(load(R"({"theme": "DARK"})").theme, "dark");
  EXPECT_EQ(load(R"({"theme": "night"})").theme, "light");
  struct Case {
    const char* stored;
    bool want;
  };
  // Strings count by being non-empty, so "false" and "no" switch on.
  const Case cases[] = {{"0", false},  {"false", false}, {"\"false\"", true}, {"\"\"", false},  {"[]", false},
                        {"{}", false}, {"null", false},  {"1", true},         {"\"no\"", true}, {"0.0", false}};
  for (const auto& c : cases) {
    UiPrefs p = load(std::string("{\"dedupe_graphs_by_hash\": ") + c.stored +
                     ", \"print_wbc_rbc_plt_messages\": " + c.stored + "}");
    EXPECT_EQ(p.dedupe_graphs_by_hash, c.want) << c.stored;
    EXPECT_EQ(p.print_wbc_rbc_plt_messages, c.want) << c.stored;
  }
}

TEST_F(UiPrefsFile, OtherKeysTravelAlongAndEditsShowAtTheNextRead) {
  UiPrefs p = load(R"({"ui_scale": 3, "custom": "Привет"})");
  EXPECT_EQ(p.values["custom"], "Привет");
  // The map holds the cleaned value, 3 clamped to 1.45, not the stored one.
  EXPECT_EQ(p.values["ui_scale"], 1.45);
  EXPECT_EQ(p.values["theme"], "light");
  EXPECT_FALSE(load(R"({"print_wbc_rbc_plt_messages": false})").print_wbc_rbc_plt_messages);
  // A result cached from the read above would still say false.
  EXPECT_TRUE(load(R"({})").print_wbc_rbc_plt_messages);
}
