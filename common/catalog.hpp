#pragma once
// Language catalogs. Every feature area keeps its texts in a TextCatalog of its own: short keys,
// each with an Uzbek, a Russian and an English text. A lookup takes the current language, falls
// back to Uzbek and then to the key itself, and never fails.
//
// The texts live in the repository as data, one file per catalog: texts/<catalog name>.tsv, UTF-8
// with LF line ends, the header line "key<TAB>uz<TAB>ru<TAB>en", then one line per key with those
// four tab-separated fields. An empty field means that language lacks the key (the lookup falls
// back as above); inside a text \t, \n and \\ stand for a tab, a line break and a backslash.
// At build time tools/gen_catalogs turns the files into the tables behind catalog_entries() and
// catalog_name(), in the build directory; a malformed file fails the build, naming file and line.
// A new text is a new line in its file; a new catalog is a new CatalogId and a new file.
//
// Also here: the pure half of the live re-translation after a language switch. The window code
// walks its widgets and asks retranslate_text() for each text; the rules of which text becomes
// what live here, so they run and are tested without a display.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/records.hpp"

namespace vx {

// ---- languages ----

enum class Lang : std::uint8_t { uz = 0, ru = 1, en = 2 };
inline constexpr std::size_t kLangCount = 3;

// The code lower-cased (ASCII only; no trimming): "ru" and "en" are themselves, anything else,
// the empty code included, counts as Uzbek.
Lang language_of(std::string_view code);
std::string_view language_code(Lang lang);  // "uz", "ru", "en"
inline std::string normalize_language(std::string_view code) { return std::string(language_code(language_of(code))); }

// The language every lookup uses: the application's language variable when it exists, else the
// stored preference `language` (a null `prefs` or an absent key gives Uzbek).
Lang current_language(const std::string* language_variable, const ojson* prefs);

// ---- catalogs ----

// One key of a catalog. A null text means that language's table lacks the key.
struct CatalogEntry {
  const char* key;
  const char* uz;
  const char* ru;
  const char* en;
  constexpr const char* text(Lang lang) const { return lang == Lang::ru ? ru : lang == Lang::en ? en : uz; }
};

// The generator reads the catalog names from this list (a text file per name, members plain
// names, comments after //); keep kCatalogCount in step, the generated tables check it.
enum class CatalogId : std::uint8_t {
  report_copy,           // the designed-report copy (its lookup is called _tr)
  result_list,           // result list, session fragment, report labels; a walk source
  notification,          // notification center
  patient_workspace,     // patient windows, send messages, PDF export; a walk source
  batch_print,           // batch print center; falls back to patient_workspace
  registry,              // patient registry and demo patients; a walk source
  patient_card,          // patient card, contact actions, arrival signal; a walk source
  print_settings,        // print settings window
  dashboard,             // dashboard, patient list, result panel, calendar presets
  older_control_center,  // full settings window, order messages
  control_center,        // control center, window title, connection status, report title
  calendar_contact,      // date-range calendar, phone popup, gender marks, graph box
  a4_report,             // the A4 report's heading, footer, empty table, toolbar, signature cards
  print_labels,          // the print design's field labels
  report_title,          // the print design's default title
  template_names,        // report template names in the template catalogue
};
inline constexpr std::size_t kCatalogCount = 16;

// The generated tables, in file order; a catalog whose file holds no key yet is empty.
std::span<const CatalogEntry> catalog_entries(CatalogId id);

class TextCatalog {
 public:
  TextCatalog(CatalogId id, std::string_view name, std::span<const CatalogEntry> entries,
              std::optional<CatalogId> fallback = std::nullopt);

  CatalogId id() const { return id_; }
  std::string_view name() const { return name_; }
  std::span<const CatalogEntry> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool has(std::string_view key) const { return entry(key) != nullptr; }
  const CatalogEntry* entry(std::string_view key) const;

  // This catalog's own text of the key in that language, without any fallback.
  std::optional<std::string_view> find(Lang lang, std::string_view key) const;

  // The lookup: the text in `lang`; else the Uzbek text; else the key. A catalog with a
  // fallback catalog (the batch print one) hands a key it lacks in `lang` to that catalog.
  std::string t(Lang lang, std::string_view key) const;
  std::string t(std::string_view lang_code, std::string_view key) const { return t(language_of(lang_code), key); }

 private:
  CatalogId id_;
  std::string_view name_;
  std::span<const CatalogEntry> entries_;
  std::optional<CatalogId> fallback_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The registry: one catalog per id, built once (thread-safe), never changed afterwards.
const TextCatalog& text_catalog(CatalogId id);
std::string_view catalog_name(CatalogId id);                  // "result_list", ... (generated; its file's name)
const TextCatalog* find_text_catalog(std::string_view name);  // nullptr for an unknown name
inline std::string tr(CatalogId id, Lang lang, std::string_view key) { return text_catalog(id).t(lang, key); }

// ---- language switch ----

// Follow-up timing, in milliseconds on the window thread.
inline constexpr std::int64_t kLanguageChangedDelayMs = 60;  // each write of the language variable -> the follow-up
inline constexpr std::int64_t kRegistryReopenDelayMs = 80;   // the follow-up closed the registry -> reopen it
inline constexpr std::int64_t kCardReopenDelayMs = 90;       // the follow-up closed a patient card -> reopen it
inline constexpr std::int64_t kFirstWalkDelayMs = 160;       // the window build step -> the first walk

// Result list headings set once after the language variable is created, in this order, from the
// result list catalog. `on_list`: also set on the list itself (the list has no source column).
struct StartupHeading {
  std::string_view column;
  std::string_view key;
  bool on_list;
};
inline constexpr std::array<StartupHeading, 6> kStartupHeadings = {{
    {"timestamp", "time", true},
    {"patient_name", "patient", true},
    {"patient_id", "patient_id", true},
    {"birth_date", "birth_date", true},
    {"sample_id", "sample_id", true},
    {"source_addr", "source", false},
}};

// One of the six known default report titles (compared exactly, after stripping blanks).
bool is_default_document_title(std::string_view title);
// The stored `document_title` after a switch to `lang`: the control center's `report` text when
// the stored title, stripped of blanks, is empty or a known default; nullopt keeps the title.
std::optional<std::string> document_title_after_switch(std::string_view stored_title, Lang lang);

// ---- re-translation of widget texts ----

// The catalogs whose texts the walk recognises, in the order their entries are made.
inline constexpr std::array<CatalogId, 4> kWalkCatalogs = {CatalogId::patient_card, CatalogId::patient_workspace,
                                                           CatalogId::registry, CatalogId::result_list};

// Unicode case folding (utf8proc). Text that is not valid UTF-8 comes back unchanged.
std::string fold_case(std::string_view text);
// Surrounding white space removed (Unicode spaces and line separators, as well as ASCII ones).
std::string_view strip_blanks(std::string_view text);

// Every text of the walk catalogs, in every language, folded, with its translation into one
// target language (the target text, else Uzbek, else the key). Where two catalogs translate one
// text differently, the later catalog's translation holds.
class RetranslationLookup {
 public:
  explicit RetranslationLookup(Lang target);

  Lang target() const { return target_; }
  enum class Match { none, found };
  // Looks up a text already stripped of blanks; `translation` is set on `found` only.
  Match find(std::string_view stripped, const std::string** translation = nullptr) const;
  // The new text of a widget, or nullopt when it stays as it is (unknown or unchanged).
  std::optional<std::string> translate(std::string_view text) const;

  std::size_t size() const { return map_.size(); }

 private:
  Lang target_;
  std::unordered_map<std::string, std::string> map_;
};

// The lookup for a target language; the catalogs never change, so each is built once.
const RetranslationLookup& retranslation_lookup(Lang target);

// A widget's text in the target language, or nullopt to leave it as it is.
//  1. The text stripped of blanks is a known text: its translation, the surrounding blanks kept.
//  2. Else, for a single-line text: a leading run of non-word characters (icons, symbols,
//     punctuation, blanks) is kept and the rest, when known, translated; outer blanks drop.
inline std::optional<std::string> retranslate_text(std::string_view current_text, Lang target) {
  return retranslation_lookup(target).translate(current_text);
}
inline std::optional<std::string> retranslate_text(std::string_view current_text, std::string_view target_lang) {
  return retranslate_text(current_text, language_of(target_lang));
}

}  // namespace vx
