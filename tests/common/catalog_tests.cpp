/*
 * Pins down how a language code is read, in what order a text is looked up, which exact bytes some
 * texts have, and how a text in one language is turned into another. The lookup tests build small
 * catalogs of their own to show gaps and fallbacks; the registry, text and re-translation tests
 * run against the registered catalogs, so editing a text or adding an entry can fail them.
 * Re-translation goes backwards from a text to the entry holding it, so its results depend on the
 * order of the catalogs and of the entries inside them.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/catalog.hpp"

using namespace vx;

namespace {

// An empty optional means there is nothing to replace: the text is unknown or already reads as it
// should in the target language. Callers that need a text either way must fall back to the input.
std::optional<std::string> rt(std::string_view text, Lang target) { return retranslate_text(text, target); }

}  // namespace

// ---- languages ----

TEST(CatalogLanguage, CodesAreLowerCasedAndAnythingElseIsUzbek) {
  struct Case {
    std::string_view code;
    Lang lang;
  };
  // The code has to match whole once lower-cased: blanks are not trimmed, so " ru" is Uzbek, and
  // neither the longer "rus" nor the shorter "r" counts as Russian.
  const Case cases[] = {{"uz", Lang::uz},  {"ru", Lang::ru},  {"en", Lang::en},  {"RU", Lang::ru},
                        {"En", Lang::en},  {"UZ", Lang::uz},  {"de", Lang::uz},  {"", Lang::uz},
                        {" ru", Lang::uz}, {"ru ", Lang::uz}, {"rus", Lang::uz}, {"r", Lang::uz}};
  for (const auto& c : cases) EXPECT_EQ(language_of(c.code), c.lang) << "'" << c.code << "'";
  // The same rule, but answering with the lower-case code instead of the enum value.
  EXPECT_EQ(normalize_language("EN"), "en");
  EXPECT_EQ(normalize_language("de"), "uz");
}

TEST(CatalogLanguage, VariableFirstThenStoredPreference) {
  // The stored preference is upper case here, so the test also shows that it goes through the same
  // case-insensitive reading as the variable.
  ojson prefs = {{"language", "RU"}};
  std::string var = "en";
  // Both sources are present and disagree (en against RU), which is what shows that the variable
  // wins.
  EXPECT_EQ(current_language(&var, &prefs), Lang::en);
  var = "de";  // a variable holding an unknown code is Uzbek; the preference is not consulted
  EXPECT_EQ(current_language(&var, &prefs), Lang::uz);
  // Only a null variable pointer lets the preference decide; a variable that is present but
  // unknown does not.
  EXPECT_EQ(current_language(nullptr, &prefs), Lang::ru);
  // A preferences object without the key must be tolerated just like no preferences at all.
  ojson no_language = ojson::object();
  EXPECT_EQ(current_language(nullptr, &no_language), Lang::uz);
  EXPECT_EQ(current_language(nullptr, nullptr), Lang::uz);
}

// ---- lookups ----

TEST(CatalogLookup, CurrentLanguageThenUzbekThenKey) {
  // The columns are key, Uzbek, Russian, English. A null pointer marks a missing text, and each
  // row has a different gap: none, Russian only, and all three languages.
  static constexpr CatalogEntry entries[] = {
      {"full", "To‘liq", "Полный", "Full"},
      {"no_ru", "Faqat", nullptr, "Only"},
      {"none", nullptr, nullptr, nullptr},
  };
  TextCatalog cat(CatalogId::dashboard, "test", entries);
  EXPECT_EQ(cat.t(Lang::ru, "full"), "Полный");
  // Russian is null, so the Uzbek "Faqat" answers, although an English text exists: English is not
  // part of the fallback chain.
  EXPECT_EQ(cat.t(Lang::ru, "no_ru"), "Faqat");
  EXPECT_EQ(cat.t(Lang::en, "no_ru"), "Only");
  // With the Uzbek text missing too, the key itself comes back, the same answer as for a key the
  // catalog does not hold at all.
  EXPECT_EQ(cat.t(Lang::en, "none"), "none");
  EXPECT_EQ(cat.t(Lang::en, "missing_key"), "missing_key");
  EXPECT_EQ(cat.t("DE", "full"), "To‘liq");  // an unknown code reads as Uzbek
  EXPECT_EQ(cat.t("RU", "full"), "Полный");
  EXPECT_FALSE(cat.find(Lang::ru, "no_ru").has_value());  // find has no fallback
}

// A key missing from both catalogs still ends as the key itself, so the hand-over does not change
// the last step of the lookup.
TEST(CatalogLookup, BatchPrintHandsWhatItLacksToThePatientWorkspaceCatalog) {
  const TextCatalog& batch = text_catalog(CatalogId::batch_print);
  EXPECT_EQ(batch.t(Lang::ru, "batch_print"), "Пакетная печать");
  EXPECT_EQ(batch.t(Lang::en, "no_patient"), "Select a patient first.");
  EXPECT_EQ(batch.t(Lang::en, "nowhere"), "nowhere");

  // Its own Uzbek text does not come before the other catalog's text in the current language.
  static constexpr CatalogEntry entries[] = {{"save", "Mine", nullptr, "Mine"}};
  // The last argument names the catalog asked next. For "save" in Russian the own text is null, so
  // the order is own Russian, then the workspace's Russian "Сохранить"; the own Uzbek "Mine" would
  // come only after that.
  TextCatalog own(CatalogId::batch_print, "batch", entries, CatalogId::patient_workspace);
  EXPECT_EQ(own.t(Lang::en, "save"), "Mine");
  EXPECT_EQ(own.t(Lang::ru, "save"), "Сохранить");
}

TEST(CatalogRegistry, NamesSizesAndCompleteTables) {
  // The exact entry counts. Adding or removing an entry in one of these catalogs means changing
  // its number here as well; catalogs not listed are still covered by the loop over the ids below.
  const std::pair<std::string_view, std::size_t> sizes[] = {
      {"report_copy", 3},   {"result_list", 99},      {"patient_workspace", 61}, {"registry", 37},
      {"patient_card", 50}, {"calendar_contact", 24}, {"batch_print", 18},       {"dashboard", 47},
      {"a4_report", 7},     {"print_labels", 14},     {"report_title", 1},       {"template_names", 15}};
  for (const auto& [name, n] : sizes) {
    const TextCatalog* cat = find_text_catalog(name);
    // This must stop the test on a null pointer, because the next line dereferences it.
    ASSERT_NE(cat, nullptr) << name;
    EXPECT_EQ(cat->size(), n) << name;
  }
  EXPECT_EQ(find_text_catalog("nope"), nullptr);
  // Walks the ids as numbers, so the enum values have to run from 0 to kCatalogCount - 1 without a
  // gap.
  for (std::size_t i = 0; i < kCatalogCount; ++i) {
    auto id = static_cast<CatalogId>(i);
    const TextCatalog& cat = text_catalog(id);
    // Fails when the order of the registered catalogs and the order of the enum drift apart.
    EXPECT_EQ(cat.id(), id);
    // Compares addresses: looking up by name and by id must reach the same catalog object, not two
    // with equal contents.
    EXPECT_EQ(find_text_catalog(catalog_name(id)), &cat);
    std::set<std::string_view> keys;
    for (const auto& e : cat.entries()) {
      // insert reports false in its second member when the key was already there, so a key written
      // twice in one catalog fails here.
      EXPECT_TRUE(keys.insert(e.key).second) << cat.name() << " " << e.key;
      for (Lang l : {Lang::uz, Lang::ru, Lang::en}) {
        // Stricter than TextCatalog itself, which accepts null texts: a registered catalog needs
        // all three. It is an assertion because building a string_view from a null pointer on the
        // next line would be undefined.
        ASSERT_NE(e.text(l), nullptr) << cat.name() << " " << e.key;
        EXPECT_NE(std::string_view(e.text(l)), "") << cat.name() << " " << e.key;
      }
      // The Uzbek texts write the turned comma and the apostrophe as U+2018 / U+2019, never '.
      EXPECT_EQ(std::string_view(e.uz).find('\''), std::string_view::npos) << cat.name() << " " << e.key;
    }
  }
}

// The typographic characters are spelled as UTF-8 bytes, so a look-alike cannot slip in unnoticed:
// \xE2\x80\x98 is U+2018 and \xE2\x80\x99 is U+2019, and the two are easily confused by eye.
TEST(CatalogTexts, ByteExactSpotChecks) {
  struct Case {
    CatalogId cat;
    std::string_view key;
    Lang lang;
    std::string_view bytes;
  };
  const Case cases[] = {
      {CatalogId::result_list, "birth_date", Lang::uz, "Tug\xE2\x80\x98ilgan sana"},
      {CatalogId::result_list, "django_api", Lang::uz, "Django API\xE2\x80\x99ga yuborish"},
      {CatalogId::result_list, "unit", Lang::ru, "\xD0\x95\xD0\xB4."},
      {CatalogId::patient_workspace, "details", Lang::uz, "Bemor ma\xE2\x80\x99lumotlari"},
      {CatalogId::registry, "clinic_info", Lang::uz, "Manzil \xC2\xB7 telefon \xC2\xB7 sayt"},
      {CatalogId::registry, "subtitle", Lang::en,
       "Results, contact, Dorvani, print and PDF \xE2\x80\x94 all in one place"},
      {CatalogId::registry, "phone_actions", Lang::uz,
       "Telefon ustiga ikki marta bosing: Telegram / WhatsApp / SMS / Qo\xE2\x80\x98ng\xE2\x80\x98iroq"},
      {CatalogId::patient_card, "advanced_hint", Lang::uz,
       "Formula va qo\xE2\x80\x98shimcha parametrlar uchun kengaytirilgan oynani oching."},
      {CatalogId::calendar_contact, "calendar", Lang::ru,
       "\xF0\x9F\x93\x85 \xD0\x9A\xD0\xB0\xD0\xBB\xD0\xB5\xD0\xBD\xD0\xB4\xD0\xB0\xD1\x80\xD1\x8C"},
      {CatalogId::control_center, "report", Lang::en, "Laboratory examination results"},
      {CatalogId::control_center, "template_help", Lang::ru,
       "Бланк и шаблон \xE2\x80\x94 одна система. Дизайн, логотип, цвет, шрифт и печать настраиваются здесь."},
      {CatalogId::older_control_center, "parameters", Lang::en, "Parameter names and Active/Passive"},
      {CatalogId::dashboard, "templates", Lang::uz, "Blanka dizayni"},
      {CatalogId::report_copy, "copy", Lang::en, "Copy designed result"},
  };
  for (const auto& c : cases) {
    // Uses find rather than t, because t would hide a missing text behind the Uzbek one or the
    // key.
    auto text = text_catalog(c.cat).find(c.lang, c.key);
    ASSERT_TRUE(text.has_value()) << c.key;
    EXPECT_EQ(*text, c.bytes) << c.key;
  }
}

// The expected texts are given per catalog and key in all three languages, so a text that moves to
// another catalog or lands in the wrong language column fails with the catalog, key and language
// named.
TEST(CatalogTexts, FormerSideTablesAnswerThroughTheCatalogInEveryLanguage) {
  struct Case {
    CatalogId cat;
    std::string_view key;
    std::string_view uz, ru, en;
  };
  const Case cases[] = {
      // The dashboard's own table; its `received` is also the intake's arrival title.
      {CatalogId::dashboard, "received", "Yangi natija darhol qabul qilindi", "Новый результат получен",
       "New result received immediately"},
      {CatalogId::dashboard, "reference", "Me\xE2\x80\x99yor", "Норма", "Reference"},
      {CatalogId::dashboard, "templates", "Blanka dizayni", "Дизайн бланка", "Report design"},
      // The intake's analyzer signal, the patient card's text.
      {CatalogId::patient_card, "analyzer_received", "Apparat natijasi qabul qilindi", "Результат анализатора получен",
       "Analyzer result received"},
      // The A4 report's texts.
      {CatalogId::a4_report, "footer", "Elektron laboratoriya blankasi", "Электронный лабораторный бланк",
       "Electronic laboratory report"},
      {CatalogId::a4_report, "stamp", "Pechat", "Печать", "Stamp"},
      // The print design's labels and title.
      {CatalogId::print_labels, "birth_date", "Tug\xE2\x80\x98ilgan sana", "Дата рождения", "Birth date"},
      {CatalogId::print_labels, "unit", "Birlik", "Ед.", "Unit"},
      {CatalogId::report_title, "report", "Laboratoriya natijalari", "Лабораторные результаты", "Laboratory results"},
      // Template names.
      {CatalogId::template_names, "analyzer_dark", "Analyzer Dark", "Тёмный анализатор", "Analyzer Dark"},
      {CatalogId::template_names, "clinical_teal", "Klinik Teal", "Клинический Teal", "Clinical Teal"},
  };

  for (const auto& c : cases) {
    const TextCatalog& cat = text_catalog(c.cat);
    // Pairs each language with its column so that one loop checks all three.
    const std::pair<Lang, std::string_view> want[] = {{Lang::uz, c.uz}, {Lang::ru, c.ru}, {Lang::en, c.en}};
    for (const auto& [lang, bytes] : want) {
      auto text = cat.find(lang, c.key);
      ASSERT_TRUE(text.has_value()) << cat.name() << " " << c.key << " " << language_code(lang);
      EXPECT_EQ(*text, bytes) << cat.name() << " " << c.key << " " << language_code(lang);
      // The free function has to give the same text as the direct lookup in the catalog.
      EXPECT_EQ(tr(c.cat, lang, c.key), bytes);
    }
  }
  // Same keys, different texts: the side tables became catalogs of their own, not keys of another.
  EXPECT_EQ(tr(CatalogId::a4_report, Lang::uz, "footer"), "Elektron laboratoriya blankasi");
  // The key "footer" is in both a4_report and print_labels with different Uzbek texts, and
  // "report" below likewise differs in English. Merging these catalogs would lose one text of each
  // pair.
  EXPECT_EQ(tr(CatalogId::print_labels, Lang::uz, "footer"), "Elektron laboratoriya hisoboti");
  EXPECT_EQ(tr(CatalogId::a4_report, Lang::en, "report"), "Laboratory examination results");
  EXPECT_EQ(tr(CatalogId::report_title, Lang::en, "report"), "Laboratory results");
}

// ---- language switch ----

TEST(CatalogSwitch, DefaultDocumentTitlesFollowTheLanguage) {
  struct Case {
    std::string_view stored;
    Lang lang;
    std::optional<std::string> after;  // nullopt: the stored title stays
  };
  // A stored title that is one of the known defaults, in whatever language, becomes the default of
  // the new language; outer blanks are ignored in the comparison. The short "Laboratoriya
  // natijalari" becomes the long "Laboratory examination results", not the "Laboratory results" of
  // the report_title catalog. A title the clinic wrote itself stays.
  const Case cases[] = {
      {"Laboratoriya natijalari", Lang::en, "Laboratory examination results"},
      {"", Lang::en, "Laboratory examination results"},
      {"", Lang::ru, "Результаты лабораторного исследования"},
      {" Laboratory examination results ", Lang::uz, "Laboratoriya tekshiruvi natijalari"},
      {"Лабораторные результаты", Lang::en, "Laboratory examination results"},
      {"  ", Lang::ru, "Результаты лабораторного исследования"},  // empty once stripped
      {"\t", Lang::en, "Laboratory examination results"},
      {"Shifo Med klinikasi", Lang::en, std::nullopt},
      {"laboratory results", Lang::en, std::nullopt},  // exact texts only
  };
  for (const Case& c : cases)
    EXPECT_EQ(document_title_after_switch(c.stored, c.lang), c.after) << "'" << c.stored << "'";
}

// ---- re-translation ----

TEST(CatalogFold, UnicodeCaseFolding) {
  EXPECT_EQ(fold_case("YOPISH"), "yopish");
  EXPECT_EQ(fold_case("ЗАКРЫТЬ"), "закрыть");
  // The turned comma U+2018 has no case and must come through unchanged, or Uzbek texts would stop
  // matching.
  EXPECT_EQ(fold_case("O‘CHIRISH"), "o‘chirish");
  // Full folding turns ß into ss, so both sides become "strasse"; lower-casing character by
  // character would keep them apart.
  EXPECT_EQ(fold_case("Straße"), fold_case("STRASSE"));
  EXPECT_EQ(fold_case("\xFF\xFE"), "\xFF\xFE");  // not UTF-8: unchanged
}

// The text is matched without its outer blanks, and these are then put back around the
// translation: two blanks on either side of "Yopish" are two on either side of "Закрыть".
TEST(CatalogRetranslate, WholeTextsKeepTheirSurroundingBlanks) {
  EXPECT_EQ(rt("Yopish", Lang::ru), "Закрыть");
  EXPECT_EQ(rt("  Yopish  ", Lang::ru), "  Закрыть  ");
  // The expected literal is split because a hex escape takes in every hex digit that follows:
  // unsplit, the C of "Close" would become part of \xA0.
  EXPECT_EQ(rt("\xC2\xA0Yopish\n", Lang::en),
            "\xC2\xA0"
            "Close\n");                          // no-break space and line end are blanks
  EXPECT_EQ(rt("YOPISH", Lang::ru), "Закрыть");  // matched case-folded
  EXPECT_EQ(rt("Закрыть", Lang::uz), "Yopish");
  EXPECT_EQ(rt("Tug‘ilgan sana", Lang::en), "Birth date");
  EXPECT_EQ(rt("Manzil · telefon · sayt", Lang::ru), "Адрес · телефон · сайт");
}

TEST(CatalogRetranslate, LeadingSymbolsAreKeptAndOuterBlanksDropped) {
  EXPECT_EQ(rt("☎ Telefon", Lang::ru), "☎ Телефон");
  EXPECT_EQ(rt("☎ Telefon", Lang::en), "☎ Phone");
  // The whole text matches no entry, so the leading symbol is split off. The symbol and the two
  // blanks after it are kept, while the blanks at both ends are lost, unlike in a whole-text
  // match.
  EXPECT_EQ(rt("  🖨  Print ", Lang::ru), "🖨  Печать");
  EXPECT_EQ(rt("• Bemor kartasi", Lang::en), "• Patient card");
  EXPECT_FALSE(rt("☎ Telefon\nraqami", Lang::ru).has_value());  // several lines: whole texts only
  EXPECT_FALSE(rt("Yopish:", Lang::ru).has_value());            // trailing symbols are not split off
  EXPECT_FALSE(rt("1. Yopish", Lang::ru).has_value());          // digits are word characters
}

TEST(CatalogRetranslate, TextsNoWalkCatalogHoldsAreLeftAlone) {
  for (Lang l : {Lang::uz, Lang::ru, Lang::en}) {
    EXPECT_FALSE(rt("Blanka dizayni", l).has_value());  // the dashboard catalog is no walk source
    EXPECT_FALSE(rt("PDF", l).has_value());             // the same in every language
    EXPECT_FALSE(rt("Hello world", l).has_value());
    EXPECT_FALSE(rt("", l).has_value());
    EXPECT_FALSE(rt("   ", l).has_value());
    EXPECT_FALSE(rt("☎", l).has_value());
  }
  // The text is known to the catalogs, but its translation is identical, so no replacement is
  // reported.
  EXPECT_FALSE(rt("Закрыть", Lang::ru).has_value());  // already in the target language
}

// One text can belong to several entries with different translations, so the choice has to be
// fixed. Reordering the walk catalogs, or the entries inside one, changes these results.
TEST(CatalogRetranslate, ALaterCatalogWinsAndWithinOneTheFirstKey) {
  struct Case {
    const char* text;
    Lang target;
    const char* after;
  };
  const Case cases[] = {
      // The result list (the last walk catalog) says "First and last name", "Precision" and
      // "Search" where the patient workspace says "Full name", "Decimals" and "Search".
      {"Ism familiya", Lang::en, "First and last name"},
      {"Имя и фамилия", Lang::en, "First and last name"},
      {"Aniqlik", Lang::en, "Precision"},
      {"Qidiruv", Lang::en, "Search"},
      {"Search", Lang::uz, "Qidirish"},
      // The registry (after the patient workspace) says "Bugungi" for "Today".
      {"Today", Lang::uz, "Bugungi"},
      {"Sample ID", Lang::ru, "ID образца"},
      // Inside the result list "Печать" is the print text before it is the stamp text.
      {"Печать", Lang::en, "Print"},
      {"🖨 Печать", Lang::en, "🖨 Print"},
      {"Pechat", Lang::en, "Stamp"},
      // Inside the patient workspace, details comes before info.
      {"Bemor ma’lumotlari", Lang::en, "Patient details"},
      {"Данные пациента", Lang::uz, "Bemor ma’lumotlari"},
  };
  for (const Case& c : cases) EXPECT_EQ(rt(c.text, c.target), std::optional<std::string>(c.after)) << c.text;

  // find only classifies a text without translating it. It folds case as well, so "TELEFON" is
  // found.
  const auto& en = retranslation_lookup(Lang::en);
  EXPECT_EQ(en.find("TELEFON"), RetranslationLookup::Match::found);
  EXPECT_EQ(en.find("Blanka dizayni"), RetranslationLookup::Match::none);
}

TEST(CatalogRetranslate, EveryWalkTextReachesATargetTextOfItsOwn) {
  // Each walk text in any language, turned into the target, becomes the target text of some
  // entry that holds it: never a text of another language, never left behind.
  for (Lang target : {Lang::uz, Lang::ru, Lang::en}) {
    const auto& lookup = retranslation_lookup(target);
    // It holds a set because one text may have several valid targets: "Today" is in both the
    // patient workspace and the registry, with different Uzbek texts. Which of them wins is
    // settled by the test above; here either will do.
    std::map<std::string, std::set<std::string>> targets_of;  // text -> target texts of its entries
    for (CatalogId id : kWalkCatalogs)
      for (const auto& e : text_catalog(id).entries())
        for (Lang from : {Lang::uz, Lang::ru, Lang::en})
          if (e.text(from))
            targets_of[std::string(strip_blanks(e.text(from)))].insert(text_catalog(id).t(target, e.key));
    for (const auto& [text, targets] : targets_of) {
      if (text.empty()) continue;
      // No translation means the text stays as it is, so the text itself must then be one of its
      // valid targets, as with "PDF", which is the same in every language.
      const std::string out = lookup.translate(text).value_or(text);
      EXPECT_TRUE(targets.count(out)) << text << " -> " << out;
    }
  }
}
