/*
 * Checks the report template registry against a table of literal values, then the lookups built on
 * it: resolving a key to a spec, reading the preset from preferences, the curated list with its
 * separate colour catalogue, names by language and JSON conversion. The table kTable is shared:
 * the registry test walks it by index and the curated list test reuses its first fifteen keys, so
 * its row order is itself under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reports/templates.hpp"

using namespace vx;

namespace {

struct Row {
  const char* key;
  const char* name;
  const char* accent;
  const char* soft;
  const char* text;
  const char* line;
  const char* own_layout;  // "" for the base entries
  const char* resolved;    // layout after template_spec
};

// A new row must sit at the same position as its registry entry. Where own_layout is set, resolved
// repeats it; where it is empty, resolved holds what template_spec fills in.
const Row kTable[] = {
    {"clinical_teal", "Clinical Teal", "#0F766E", "#E7F8F5", "#172033", "#BFE8E2", "", "split"},
    {"royal_blue", "Royal Blue", "#2459A9", "#EEF5FF", "#172033", "#C9DAF5", "", "right"},
    {"graphite", "Graphite Pro", "#263445", "#F0F3F6", "#111827", "#CBD5E1", "", "minimal"},
    {"classic_burgundy", "Classic Burgundy", "#7F1D3A", "#FFF1F4", "#2A1520", "#F2C8D3", "", "center"},
    {"emerald", "Emerald Care", "#287A51", "#EDF9F2", "#163326", "#CBE8D7", "", "split"},
    {"violet", "Violet Precision", "#6D3EB5", "#F5F0FF", "#241735", "#DCCCF5", "", "center"},
    {"ocean_cyan", "Ocean Cyan", "#087E8B", "#E8FBFD", "#12343B", "#B9E9ED", "band", "band"},
    {"sunrise_gold", "Sunrise Gold", "#A16207", "#FFF8E7", "#3D2B12", "#F0D59B", "right", "right"},
    {"rose_care", "Rose Care", "#BE3F68", "#FFF0F5", "#3A1724", "#F2C7D5", "split", "split"},
    {"midnight_navy", "Midnight Navy", "#102A43", "#EAF1F8", "#102A43", "#C6D5E4", "band", "band"},
    {"clean_white", "Clean White", "#475569", "#F8FAFC", "#111827", "#CBD5E1", "minimal", "minimal"},
    {"pediatric_sky", "Pediatric Sky", "#2878B5", "#EDF8FF", "#15344D", "#C9E7F8", "center", "center"},
    {"analyzer_dark", "Analyzer Dark", "#0F3D56", "#E8F4F8", "#102A3A", "#B8D8E5", "band", "band"},
    {"clinical_grid", "Clinical Grid", "#1D4ED8", "#EFF6FF", "#172554", "#BFDBFE", "split", "split"},
    {"cbc_signal", "CBC Signal", "#7C3AED", "#F5F3FF", "#2E1065", "#DDD6FE", "center", "center"},
    {"minimal_chart", "Minimal Chart", "#334155", "#F8FAFC", "#0F172A", "#CBD5E1", "minimal", "minimal"},
};

TEST(Templates, RegistryHoldsSixteenEntriesInOrder) {
  const auto& reg = templates();
  // Stops the test on a size mismatch, since the loop runs to reg.size() and would read past
  // kTable if the registry were longer.
  ASSERT_EQ(reg.size(), std::size(kTable));
  for (std::size_t i = 0; i < reg.size(); ++i) {
    const Row& r = kTable[i];
    SCOPED_TRACE(r.key);
    EXPECT_EQ(reg[i].key, r.key);
    const ReportTemplate* t = find_template(r.key);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->name, r.name);
    EXPECT_EQ(t->accent, r.accent);
    EXPECT_EQ(t->soft, r.soft);
    EXPECT_EQ(t->text, r.text);
    EXPECT_EQ(t->line, r.line);
    // The stored entry keeps its empty layout; the filled-in one shows up in the spec alone. For
    // royal_blue this is "" here and "right" from template_spec.
    EXPECT_EQ(t->layout, r.own_layout);
    EXPECT_FALSE(t->description.empty());
    EXPECT_EQ(template_spec(r.key).layout, r.resolved);
  }
  // The apostrophe is U+2018, so a description typed with a plain ASCII one would not compare
  // equal.
  EXPECT_EQ(find_template("royal_blue")->description, "Diagnostika markazlari uchun premium ko\u2018k");
  EXPECT_EQ(find_template("graphite")->description, "Minimal, qat\u2019iy va korporativ uslub");
}

TEST(Templates, UnknownKeyFallsBackToClinicalTeal) {
  // The last two are near misses: lookup neither folds case nor trims spaces.
  for (const char* key : {"", "no_such_template", "CLINICAL_TEAL", " royal_blue"}) {
    SCOPED_TRACE(key);
    // The raw lookup reports an unknown key as null, while the two calls below replace it with
    // clinical_teal. Callers of find_template therefore have to handle null themselves.
    EXPECT_EQ(find_template(key), nullptr);
    EXPECT_EQ(checked_template_key(key), "clinical_teal");
    ReportTemplate spec = template_spec(key);
    EXPECT_EQ(spec.accent, "#0F766E");
    EXPECT_EQ(spec.name, "Clinical Teal");
    EXPECT_EQ(spec.layout, "split");
  }
  // This key is in the registry but not in the curated list, so the key check must accept more
  // than the curated keys.
  EXPECT_EQ(checked_template_key("minimal_chart"), "minimal_chart");
}

// Every key's spec is its own entry; only a missing layout is filled in (base layout, else split).
TEST(Templates, EveryKeysSpecIsItsEntryWithALayout) {
  // These are the curated keys, so minimal_chart is not visited here; its layout is checked by the
  // registry test.
  for (const std::string& key : template_keys()) {
    SCOPED_TRACE(key);
    const ReportTemplate* entry = find_template(key);
    ASSERT_NE(entry, nullptr);
    // Works on a copy, so filling in the layout leaves the registry entry as it was.
    ReportTemplate expected = *entry;
    if (expected.layout.empty()) expected.layout = base_layout(key).empty() ? "split" : std::string(base_layout(key));
    EXPECT_EQ(template_spec(key), expected);
  }
  EXPECT_EQ(template_spec("royal_blue").layout, std::string(base_layout("royal_blue")));
  EXPECT_NE(template_spec("royal_blue").accent, template_spec("graphite").accent);
}

// A missing, empty or null preset reads as clinical_teal.
TEST(Templates, PresetKeyOfPreferences) {
  EXPECT_EQ(preset_key(ojson::object()), "clinical_teal");
  EXPECT_EQ(preset_key(ojson{{"preset", ""}}), "clinical_teal");
  EXPECT_EQ(preset_key(ojson{{"preset", nullptr}}), "clinical_teal");
  EXPECT_EQ(preset_key(ojson{{"preset", "ocean_cyan"}}), "ocean_cyan");
  // Unknown keys are passed on; the design builder and the report each decide what they mean.
  EXPECT_EQ(preset_key(ojson{{"preset", "typed_by_hand"}}), "typed_by_hand");
}

TEST(Templates, CuratedListAndCatalogue) {
  const auto& keys = curated_template_keys();
  ASSERT_EQ(keys.size(), 15u);
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], kTable[i].key);
  // Compares addresses: both functions must return the same list object, not two equal copies.
  EXPECT_EQ(&template_keys(), &keys);
  EXPECT_EQ(curated_template_index("clinical_teal"), 0);
  EXPECT_EQ(curated_template_index("cbc_signal"), 14);
  // Being in the registry is not enough for an index; -1 marks a key outside the curated list.
  EXPECT_EQ(curated_template_index("minimal_chart"), -1);

  for (const auto& k : keys) EXPECT_NE(template_catalog_spec(k), nullptr) << k;
  EXPECT_EQ(template_catalog_spec("minimal_chart"), nullptr);
  EXPECT_EQ(template_catalog_spec("nope"), nullptr);

  // Catalogue colours equal the registry's except for four keys.
  const std::vector<std::string> differ = {"pediatric_sky", "analyzer_dark", "clinical_grid", "cbc_signal"};
  // Checked in both directions: a key that starts to differ fails, and so does one of the four
  // whose colours become equal. For cbc_signal the accent is #7C3AED in the registry and #B91C1C
  // in the catalogue.
  for (const auto& k : keys) {
    const auto* c = template_catalog_spec(k);
    const auto* t = find_template(k);
    bool same = c->accent == t->accent && c->soft == t->soft;
    bool expected_same = std::find(differ.begin(), differ.end(), k) == differ.end();
    EXPECT_EQ(same, expected_same) << k;
  }
  EXPECT_EQ(template_catalog_spec("cbc_signal")->accent, "#B91C1C");
  EXPECT_EQ(template_catalog_spec("analyzer_dark")->soft, "#E5E7EB");
}

TEST(Templates, DisplayNamesByLanguage) {
  EXPECT_EQ(template_display_name("clinical_teal", "uz"), "Klinik Teal");
  EXPECT_EQ(template_display_name("clinical_teal", "ru"), "Клинический Teal");
  EXPECT_EQ(template_display_name("clinical_teal", "en"), "Clinical Teal");
  EXPECT_EQ(template_display_name("classic_burgundy", "ru"), "Классический бордо");
  EXPECT_EQ(template_display_name("analyzer_dark", "ru"), "Тёмный анализатор");
  // An unlisted language takes the Uzbek name.
  EXPECT_EQ(template_display_name("classic_burgundy", "de"), "Klassik Burgund");
  // With no Russian name of its own, this key shows its registry name; an unknown key, below,
  // gives an empty string instead of clinical_teal's name.
  EXPECT_EQ(template_display_name("minimal_chart", "ru"), "Minimal Chart");
  EXPECT_EQ(template_display_name("nope", "en"), "");
}

// Converts the stored entry, not the resolved spec, so royal_blue has no layout key although its
// spec says "right".
TEST(Templates, ToJsonOmitsMissingLayout) {
  ojson base = *find_template("royal_blue");
  EXPECT_FALSE(base.contains("layout"));
  EXPECT_EQ(base["accent"], "#2459A9");
  ojson extra = *find_template("ocean_cyan");
  EXPECT_EQ(extra["layout"], "band");
}

}  // namespace
