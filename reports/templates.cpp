/*
 * Holds the fixed table of report looks and answers lookups by template key. There are two tables:
 * the registry, with full colours and layout, and a catalogue with translated names and its own
 * accent and soft colours. Both are built on first use and then stay constant, so the pointers
 * handed out remain valid while the program runs. template_spec is the path that fills in a
 * missing layout and an unknown key; find_template returns the stored entry as it is, and the
 * curated list is derived from the registry.
 */
#include "reports/templates.hpp"

#include <algorithm>

#include "common/catalog.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"

namespace vx {
namespace {

std::vector<TemplateEntry> make_registry() {
  // Base entries carry no layout of their own: the report's brand block then prints "split",
  // while the design geometry takes base_layout(). Keep that distinction.
  std::vector<TemplateEntry> base = {
      {"clinical_teal",
       {"Clinical Teal", "Tibbiy markazlar uchun toza va ishonchli", "#0F766E", "#E7F8F5", "#172033", "#BFE8E2", ""}},
      {"royal_blue",
       {"Royal Blue", "Diagnostika markazlari uchun premium ko\u2018k", "#2459A9", "#EEF5FF", "#172033", "#C9DAF5",
        ""}},
      {"graphite",
       {"Graphite Pro", "Minimal, qat\u2019iy va korporativ uslub", "#263445", "#F0F3F6", "#111827", "#CBD5E1", ""}},
      {"classic_burgundy",
       {"Classic Burgundy", "Klassik laboratoriya blankasi", "#7F1D3A", "#FFF1F4", "#2A1520", "#F2C8D3", ""}},
      {"emerald",
       {"Emerald Care", "Klinika va wellness markazlari uchun", "#287A51", "#EDF9F2", "#163326", "#CBE8D7", ""}},
      {"violet",
       {"Violet Precision", "Zamonaviy diagnostika va genetika uchun", "#6D3EB5", "#F5F0FF", "#241735", "#DCCCF5", ""}},
  };
  // These entries and the analyzer ones name their layout themselves, so template_spec keeps it
  // and base_layout has no row for them.
  std::vector<TemplateEntry> extra = {
      {"ocean_cyan",
       {"Ocean Cyan", "Yorqin va toza diagnostika blankasi", "#087E8B", "#E8FBFD", "#12343B", "#B9E9ED", "band"}},
      {"sunrise_gold",
       {"Sunrise Gold", "Premium klinika va VIP xizmatlar uchun", "#A16207", "#FFF8E7", "#3D2B12", "#F0D59B", "right"}},
      {"rose_care",
       {"Rose Care", "Ayollar va oilaviy klinikalar uchun", "#BE3F68", "#FFF0F5", "#3A1724", "#F2C7D5", "split"}},
      {"midnight_navy",
       {"Midnight Navy", "Qat\u2019iy korporativ va zamonaviy", "#102A43", "#EAF1F8", "#102A43", "#C6D5E4", "band"}},
      {"clean_white",
       {"Clean White", "Siyohni tejaydigan minimal blanka", "#475569", "#F8FAFC", "#111827", "#CBD5E1", "minimal"}},
      {"pediatric_sky",
       {"Pediatric Sky", "Bolalar klinikalari uchun yumshoq ko\u2018rinish", "#2878B5", "#EDF8FF", "#15344D", "#C9E7F8",
        "center"}},
  };
  std::vector<TemplateEntry> analyzer = {
      {"analyzer_dark",
       {"Analyzer Dark", "VX ekraniga yaqin kontrastli ko\u2018rsatkichlar", "#0F3D56", "#E8F4F8", "#102A3A", "#B8D8E5",
        "band"}},
      {"clinical_grid",
       {"Clinical Grid", "Jadval va diapazon ko\u2018rsatkichlari aniq blank", "#1D4ED8", "#EFF6FF", "#172554",
        "#BFDBFE", "split"}},
      {"cbc_signal",
       {"CBC Signal", "CBC parametrlari va signal grafiklari uchun", "#7C3AED", "#F5F3FF", "#2E1065", "#DDD6FE",
        "center"}},
      {"minimal_chart",
       {"Minimal Chart", "Siyohni tejovchi toza grafik va jadval", "#334155", "#F8FAFC", "#0F172A", "#CBD5E1",
        "minimal"}},
  };
  std::vector<TemplateEntry> all;
  // The order of the three parts is the registry order, and curated_template_index counts
  // positions in it. A new entry placed anywhere but at the end shifts the indexes after it.
  for (auto* part : {&base, &extra, &analyzer}) all.insert(all.end(), part->begin(), part->end());
  return all;
}

// The key is a view, which is fine for the string literals used below; a key built at run time
// would need storage that outlives the table.
struct TemplateCatalogRow {
  std::string_view key;
  TemplateCatalogSpec spec;
};

// A template's names (texts/template_names.tsv).
std::array<std::string, 3> names(std::string_view key) {
  // The order Uzbek, Russian, English is fixed by template_display_name, which picks a name by
  // index 0, 1 or 2.
  return {tr(CatalogId::template_names, Lang::uz, key), tr(CatalogId::template_names, Lang::ru, key),
          tr(CatalogId::template_names, Lang::en, key)};
}

const std::vector<TemplateCatalogRow>& catalog() {
  // The colours are kept apart from the registry and can differ: pediatric_sky has accent #0284C7
  // here and #2878B5 there. A change to one table does not reach the other.
  static const std::vector<TemplateCatalogRow> c = {
      {"clinical_teal", {names("clinical_teal"), "#0F766E", "#E7F8F5"}},
      {"royal_blue", {names("royal_blue"), "#2459A9", "#EEF5FF"}},
      {"graphite", {names("graphite"), "#263445", "#F0F3F6"}},
      {"classic_burgundy", {names("classic_burgundy"), "#7F1D3A", "#FFF1F4"}},
      {"emerald", {names("emerald"), "#287A51", "#EDF9F2"}},
      {"violet", {names("violet"), "#6D3EB5", "#F5F0FF"}},
      {"ocean_cyan", {names("ocean_cyan"), "#087E8B", "#E8FBFD"}},
      {"sunrise_gold", {names("sunrise_gold"), "#A16207", "#FFF8E7"}},
      {"rose_care", {names("rose_care"), "#BE3F68", "#FFF0F5"}},
      {"midnight_navy", {names("midnight_navy"), "#102A43", "#EAF1F8"}},
      {"clean_white", {names("clean_white"), "#475569", "#F8FAFC"}},
      {"pediatric_sky", {names("pediatric_sky"), "#0284C7", "#EAF8FF"}},
      {"analyzer_dark", {names("analyzer_dark"), "#111827", "#E5E7EB"}},
      {"clinical_grid", {names("clinical_grid"), "#0E7490", "#ECFEFF"}},
      {"cbc_signal", {names("cbc_signal"), "#B91C1C", "#FFF1F2"}},
  };
  return c;
}

}  // namespace

void to_json(ojson& j, const ReportTemplate& t) {
  j = ojson::object();
  j["name"] = t.name;
  j["description"] = t.description;
  j["accent"] = t.accent;
  j["soft"] = t.soft;
  j["text"] = t.text;
  j["line"] = t.line;
  // Leaving the key out, rather than writing an empty text, lets a reader tell that the entry has
  // no layout of its own.
  if (!t.layout.empty()) j["layout"] = t.layout;
}

const std::vector<TemplateEntry>& templates() {
  static const std::vector<TemplateEntry> registry = make_registry();
  return registry;
}

const ReportTemplate* find_template(std::string_view key) {
  // Keys are compared exactly, so "Emerald" does not find "emerald".
  for (const auto& e : templates())
    if (e.key == key) return &e.tmpl;
  return nullptr;
}

bool is_template_key(std::string_view key) { return find_template(key) != nullptr; }

std::string_view base_layout(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kBase[] = {
      {"clinical_teal", kLayoutSplit},     {"royal_blue", kLayoutRight}, {"graphite", kLayoutMinimal},
      {"classic_burgundy", kLayoutCenter}, {"emerald", kLayoutSplit},    {"violet", kLayoutCenter},
  };
  for (const auto& [k, layout] : kBase)
    if (k == key) return layout;
  return {};
}

ReportTemplate template_spec(std::string_view key) {
  const ReportTemplate* found = find_template(key);
  // The dereference relies on the registry holding kFallbackTemplateKey; renaming or removing that
  // entry would make it a null pointer.
  ReportTemplate copy = found ? *found : *find_template(kFallbackTemplateKey);
  if (copy.layout.empty()) {
    // Looks up the requested key, not the fallback's. "royal_blue" gets "right"; an unknown key
    // copies clinical_teal, finds no base layout and gets "split"; "ocean_cyan" skips this step
    // with its own "band".
    std::string_view base = base_layout(key);
    copy.layout = std::string(base.empty() ? kLayoutSplit : base);
  }
  return copy;
}

std::string checked_template_key(std::string_view key) {
  return is_template_key(key) ? std::string(key) : std::string(kFallbackTemplateKey);
}

std::string preset_key(const ojson& prefs) { return prefs_text(prefs, pref::preset.name, kFallbackTemplateKey); }

const std::vector<std::string>& curated_template_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    // minimal_chart is the last registry entry, so leaving it out keeps each curated index equal
    // to the registry position.
    for (const auto& e : templates())
      if (e.key != "minimal_chart") k.push_back(e.key);
    return k;
  }();
  return keys;
}

int curated_template_index(std::string_view key) {
  const auto& keys = curated_template_keys();
  auto it = std::find(keys.begin(), keys.end(), key);
  // The -1 must be tested before the result is used as an index. "clinical_teal" gives 0,
  // "cbc_signal" 14 and "minimal_chart" -1.
  return it == keys.end() ? -1 : static_cast<int>(it - keys.begin());
}

const TemplateCatalogSpec* template_catalog_spec(std::string_view key) {
  for (const auto& e : catalog())
    if (e.key == key) return &e.spec;
  return nullptr;
}

std::string template_display_name(std::string_view key, std::string_view language) {
  if (const TemplateCatalogSpec* spec = template_catalog_spec(key)) {
    std::string lang = lower_ascii(trim(language));
    // Language codes are matched after trimming and lowercasing, so " RU " picks index 1; an
    // unknown code falls to 0, Uzbek.
    std::size_t i = lang == "ru" ? 1 : lang == "en" ? 2 : 0;
    return spec->names[i];
  }
  // Reached by minimal_chart, which has no catalogue entry and shows its registry name in every
  // language.
  const ReportTemplate* t = find_template(key);
  return t ? t->name : std::string();
}

}  // namespace vx
