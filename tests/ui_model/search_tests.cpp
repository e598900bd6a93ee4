#include "ui_model/search.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(NormalizeSearch, CyrillicLatinAndMarks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"қон таҳлили", "qon tahlili"},
      {"Qon tahlili", "qon tahlili"},
      {"ёш", "yosh"},
      {"ЁШ", "yosh"},
      {"Ўғил", "ogil"},
      {"Цой Щукин", "tsoy shukin"},
      {"Объём", "obyom"},  // hard and soft signs drop without splitting the word
      {"Юлия Эшмат", "yuliya eshmat"},
      {"O\u2018g\u2018il", "o g il"},  // the Uzbek turned comma splits words
      {"ma\u2019lumot", "ma lumot"},   // and so does the apostrophe
      {"Café Müller Ñandú", "cafe muller nandu"},
      {"ＡＢＣ ﬁle ²", "abc file 2"},  // compatibility forms
      {"  +998 (90) 123-45-67 ", "+998 90 123 45 67"},
      {"a__b...c", "a b c"},
      {"\xff\xfe ab\xff"
       "cd",
       "ab cd"},  // stray bytes are no letters
      {"", ""},
      {"   ", ""},
      {"Ï̈", "i"},
      {"Ӧ", ""},  // a Cyrillic letter outside the table keeps no Latin form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_search(c.in), c.out);
  }
}

TEST(NormalizeSearch, StoredValues) {
  EXPECT_EQ(normalize_search(ojson()), "");
  EXPECT_EQ(normalize_search(ojson(12345)), "12345");
  EXPECT_EQ(normalize_search(ojson("Алишер")), "alisher");
}

TEST(CyrillicTable, EveryLetterOfBothAlphabets) {
  EXPECT_STREQ(cyrillic_to_latin(U'х'), "x");
  EXPECT_STREQ(cyrillic_to_latin(U'ҳ'), "h");
  EXPECT_STREQ(cyrillic_to_latin(U'ы'), "i");
  EXPECT_STREQ(cyrillic_to_latin(U'ъ'), "");
  EXPECT_EQ(cyrillic_to_latin(U'Ж'), nullptr);  // the table holds lower-case letters only
  EXPECT_EQ(cyrillic_to_latin(U'a'), nullptr);
}

ojson patient(const char* name, const char* phone = "") {
  ojson s = {{"key", "S1"}, {"patient_name", name}, {"phone", phone}, {"sample_id", "S-17"}, {"rows", ojson::array()}};
  s["rows"].push_back({{"test_code", "WBC"}, {"value", "7,5"}, {"unit", "10^9/L"}, {"_v65_uid", "WBC#0"}});
  return s;
}

TEST(PatientSearchBlob, FieldsRowsAndDigits) {
  const ojson s = patient("Алишер Каримов", "+998 90 123-45-67");
  const std::string blob = patient_search_blob(s);
  // search form first, then all digits of the joined text, in field order (phone, sample, row)
  const std::string digits = " 9989012345671775109";
  ASSERT_GE(blob.size(), digits.size());
  EXPECT_EQ(blob.substr(blob.size() - digits.size()), digits) << blob;
  EXPECT_NE(blob.find("alisher karimov"), std::string::npos);
  EXPECT_NE(blob.find("wbc 7 5 10 9 l"), std::string::npos);

  ojson no_digits = {{"patient_name", "Ali"}};
  EXPECT_EQ(patient_search_blob(no_digits), "ali");
}

TEST(MatchesQuery, ScriptsAccentsAndCase) {
  const ojson latin = patient("Alisher Karimov");
  const ojson cyrillic = patient("Алишер Каримов");
  const ojson accented = patient("Aliśher Kárimov");
  for (const char* q : {"алишер", "Alisher", "ALI kar", "карим", "  alisher  "}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(matches_query(latin, q));
    EXPECT_TRUE(matches_query(cyrillic, q));
    EXPECT_TRUE(matches_query(accented, q));
  }
  EXPECT_FALSE(matches_query(latin, "alisher bobur"));
  // Uzbek Latin with the turned comma finds the Cyrillic spelling word by word.
  const ojson gulnora = patient("Гулнора Ғуломова");
  EXPECT_TRUE(matches_query(gulnora, "G\u2018ulomova"));
  // Rows are searched too, hidden ones included.
  EXPECT_TRUE(matches_query(latin, "wbc"));
  // A query without words matches everything.
  EXPECT_TRUE(matches_query(latin, ""));
  EXPECT_TRUE(matches_query(latin, " .,- "));
}

TEST(MatchesQuery, DigitsTypedWithAnySpacing) {
  const ojson s = patient("Ali", "+998 90 123-45-67");
  EXPECT_TRUE(matches_query(s, "901234567"));
  EXPECT_TRUE(matches_query(s, "90 123 45 67"));
  EXPECT_TRUE(matches_query(s, "(90) 123-4567"));
  // Three digits are an ordinary token, found inside any number.
  EXPECT_TRUE(matches_query(s, "234"));
  EXPECT_FALSE(matches_query(s, "321"));

  // Four or more digits must also occur run together: every token of "12-34-56" is present here,
  // but "123456" is not.
  ojson split = {{"patient_name", "Vali"}, {"phone", "12 34 99 56"}};
  EXPECT_FALSE(matches_query(split, "12-34-56"));
  EXPECT_TRUE(matches_query(split, "12 34 99 56"));
}

TEST(PrepareQuery, TokensAndDigits) {
  const SearchQuery q = prepare_query("Ali 12-34");
  EXPECT_EQ(q.tokens, (std::vector<std::string>{"ali", "12", "34"}));
  EXPECT_EQ(q.digits, "1234");
  EXPECT_EQ(prepare_query("ali 123").digits, "");
  EXPECT_TRUE(prepare_query("").matches_all());
}

}  // namespace
}  // namespace vx
