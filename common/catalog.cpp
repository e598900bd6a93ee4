/*
 * Looks up interface texts by key and language, and finds the translation of a text that is
 * already on display. The catalogs are built once, on first use, and live in one shared registry.
 * The reverse lookup is built from them: it folds the case of each entry's three texts and maps
 * them to the target language. Blank stripping and case folding are applied both when that map is
 * filled and when it is searched, so the two sides must stay the same.
 */
#include "common/catalog.hpp"

#include <cstdlib>
#include <utf8proc.h>

#include "common/prefs.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace vx {

namespace {

// Decodes one code point at `pos`; a byte that does not start valid UTF-8 counts as one
// character of its own that is neither blank nor a word character.
struct CodePoint {
  utf8proc_int32_t cp;  // -1 for an undecodable byte
  std::size_t len;
};

// The length is at least 1 even for a bad byte, so loops that advance by it always end.
CodePoint decode_at(std::string_view s, std::size_t pos) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// The characters a plain strip() removes: Unicode space separators, line and paragraph
// separators, and the ASCII and C1 control blanks.
bool is_blank(utf8proc_int32_t cp) { return is_unicode_white(cp); }

// Letters of any script, digits and other numbers, and the underscore.
bool is_word(utf8proc_int32_t cp) { return cp == '_' || is_unicode_letter(cp) || is_unicode_number(cp); }

// Byte offset where the last character before `end` starts (UTF-8 continuation bytes skipped).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0. At most four bytes are looked at, the longest UTF-8 character. For the bytes C3
  // A9 and end 2, p steps from 1 to 0, and the decoded length 2 confirms the start.
  std::size_t p = end - 1;
  std::size_t floor = end >= 4 ? end - 4 : 0;
  while (p > floor && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
  // An invalid tail is taken one byte at a time.
  if (decode_at(s, p).len != end - p) return end - 1;
  return p;
}

}  // namespace

// ---- languages ----

Lang language_of(std::string_view code) {
  // Letter case is ignored, so "RU" is Russian, but longer forms such as "ru-RU" fall to Uzbek
  // like any unknown code.
  if (code.size() != 2) return Lang::uz;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  char a = lower(code[0]), b = lower(code[1]);
  if (a == 'r' && b == 'u') return Lang::ru;
  if (a == 'e' && b == 'n') return Lang::en;
  return Lang::uz;
}

std::string_view language_code(Lang lang) {
  switch (lang) {
    case Lang::ru: return "ru";
    case Lang::en: return "en";
    case Lang::uz: break;
  }
  return "uz";
}

// A variable that is present decides alone: even when it is empty the answer is Uzbek and the
// preferences are not read.
Lang current_language(const std::string* language_variable, const ojson* prefs) {
  if (language_variable) return language_of(*language_variable);
  if (prefs) return language_of(prefs_text(*prefs, pref::language.name));
  return Lang::uz;
}

// ---- catalogs ----

TextCatalog::TextCatalog(CatalogId id, std::string_view name, std::span<const CatalogEntry> entries,
                         std::optional<CatalogId> fallback)
    : id_(id), name_(name), entries_(entries), fallback_(fallback) {
  index_.reserve(entries_.size());
  // emplace keeps the first entry if a key occurs twice.
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

const CatalogEntry* TextCatalog::entry(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::string_view> TextCatalog::find(Lang lang, std::string_view key) const {
  const CatalogEntry* e = entry(key);
  if (!e) return std::nullopt;
  const char* text = e->text(lang);
  if (!text) return std::nullopt;
  return std::string_view(text);
}

// Tries the requested language here, then hands the rest of the search to the fallback catalog if
// there is one. Without a fallback the Uzbek text comes next, and last the key itself, so a
// missing text shows up as its key.
std::string TextCatalog::t(Lang lang, std::string_view key) const {
  if (auto own = find(lang, key)) return std::string(*own);
  // The id check keeps a catalog that names itself as fallback from recursing without end.
  if (fallback_ && *fallback_ != id_) return text_catalog(*fallback_).t(lang, key);
  if (auto uz = find(Lang::uz, key)) return std::string(*uz);
  return std::string(key);
}

namespace {

// The fallback is stored as an id and resolved only at lookup, so the catalogs can be built in any
// order.
struct Registry {
  std::array<std::optional<TextCatalog>, kCatalogCount> catalogs;
  Registry() {
    for (std::size_t i = 0; i < kCatalogCount; ++i) {
      auto id = static_cast<CatalogId>(i);
      std::optional<CatalogId> fallback;
      if (id == CatalogId::batch_print) fallback = CatalogId::patient_workspace;
      catalogs[i].emplace(id, catalog_name(id), catalog_entries(id), fallback);
    }
  }
};

const Registry& registry() {
  static const Registry r;
  return r;
}

}  // namespace

const TextCatalog& text_catalog(CatalogId id) {
  auto i = static_cast<std::size_t>(id);
  if (i >= kCatalogCount) std::abort();  // only a cast of a bad number gets here
  return *registry().catalogs[i];
}

const TextCatalog* find_text_catalog(std::string_view name) {
  for (std::size_t i = 0; i < kCatalogCount; ++i) {
    auto id = static_cast<CatalogId>(i);
    if (catalog_name(id) == name) return &text_catalog(id);
  }
  return nullptr;
}

// ---- language switch ----

bool is_default_document_title(std::string_view title) {
  static constexpr std::array<std::string_view, 6> kDefaults = {
      "Laboratoriya natijalari", "Laboratoriya tekshiruvi natijalari",
      "Лабораторные результаты", "Результаты лабораторного исследования",
      "Laboratory results",      "Laboratory examination results",
  };
  std::string_view t = strip_blanks(title);
  for (auto d : kDefaults) {
    if (t == d) return true;
  }
  return false;
}

// No value means the stored title stays: one typed by the user, such as "My clinic", survives the
// switch. A blank title or a default one in any of the three languages is replaced by the new
// language's title.
std::optional<std::string> document_title_after_switch(std::string_view stored_title, Lang lang) {
  if (!strip_blanks(stored_title).empty() && !is_default_document_title(stored_title)) return std::nullopt;
  return text_catalog(CatalogId::control_center).t(lang, "report");
}

// ---- re-translation ----

std::string fold_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return lower_ascii(text);
  utf8proc_uint8_t* out = nullptr;
  // The buffer is allocated by utf8proc and must be released with free. A negative result, as for
  // invalid UTF-8, returns the text unfolded.
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, UTF8PROC_CASEFOLD);
  if (n < 0 || !out) {
    std::free(out);
    return std::string(text);
  }
  std::string folded(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
  std::free(out);
  return folded;
}

// The result is a view into the given text, not a copy; translate() relies on this when it works
// out the leading blanks from the two data pointers.
std::string_view strip_blanks(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    CodePoint c = decode_at(text, begin);
    if (!is_blank(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t p = previous_start(text, end);
    if (p < begin || !is_blank(decode_at(text, p).cp)) break;
    end = p;
  }
  return text.substr(begin, end - begin);
}

RetranslationLookup::RetranslationLookup(Lang target) : target_(target) {
  for (CatalogId id : kWalkCatalogs) {
    const TextCatalog& cat = text_catalog(id);
    // A later catalog wins over an earlier one. Inside one catalog the first key that holds a
    // text keeps it: "Печать" is the result list's print text before its stamp text.
    std::unordered_map<std::string, std::string> own;
    for (const CatalogEntry& e : cat.entries()) {
      std::string translation = cat.t(target, e.key);
      for (const char* text : {e.uz, e.ru, e.en}) {
        if (!text) continue;
        std::string_view stripped = strip_blanks(text);
        if (stripped.empty()) continue;
        own.try_emplace(fold_case(stripped), translation);
      }
    }
    for (auto& [folded, translation] : own) map_.insert_or_assign(folded, std::move(translation));
  }
}

// Expects text already stripped. The pointer handed back refers into the map, so it is good only
// as long as this lookup lives.
RetranslationLookup::Match RetranslationLookup::find(std::string_view stripped, const std::string** translation) const {
  if (stripped.empty()) return Match::none;
  auto it = map_.find(fold_case(stripped));
  if (it == map_.end()) return Match::none;
  if (translation) *translation = &it->second;
  return Match::found;
}

std::optional<std::string> RetranslationLookup::translate(std::string_view text) const {
  std::string_view stripped = strip_blanks(text);
  if (stripped.empty()) return std::nullopt;
  const std::string* translation = nullptr;
  std::string result;
  switch (find(stripped, &translation)) {
    case Match::found: {
      // The blanks around the text are kept: for "  Print " lead is 2, and the translation goes
      // between the two leading blanks and the trailing one.
      auto lead = static_cast<std::size_t>(stripped.data() - text.data());
      result.reserve(text.size() - stripped.size() + translation->size());
      result.append(text.substr(0, lead));
      result.append(*translation);
      result.append(text.substr(lead + stripped.size()));
      break;
    }
    case Match::none: {
      // Text of several lines is translated only as a whole, never by its tail.
      if (stripped.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
      std::size_t pos = 0;
      // Splits off leading marks and looks up the rest: "• Print" keeps "• " and translates
      // "Print". Digits count as word characters, so "1. Print" has nothing to split off and is
      // left alone.
      while (pos < stripped.size()) {
        CodePoint c = decode_at(stripped, pos);
        if (is_word(c.cp)) break;
        pos += c.len;
      }
      if (pos == 0 || pos >= stripped.size()) return std::nullopt;  // nothing split off, or no word
      if (find(strip_blanks(stripped.substr(pos)), &translation) != Match::found) return std::nullopt;
      result.reserve(pos + translation->size());
      result.append(stripped.substr(0, pos));
      result.append(*translation);
      break;
    }
  }
  // No value also when the translation equals the text, so a result always means a change.
  if (result == text) return std::nullopt;
  return result;
}

const RetranslationLookup& retranslation_lookup(Lang target) {
  // Indexed by the enum's value, so this order must match that of Lang. The first call builds all
  // three tables; a number out of range gets the first.
  static const std::array<RetranslationLookup, kLangCount> lookups = {
      RetranslationLookup(Lang::uz), RetranslationLookup(Lang::ru), RetranslationLookup(Lang::en)};
  return lookups[static_cast<std::size_t>(target) < kLangCount ? static_cast<std::size_t>(target) : 0];
}

}  // namespace vx
