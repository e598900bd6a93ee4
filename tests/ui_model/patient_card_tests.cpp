// The patient card without a window: the split birth date, the fields a save writes, the rows
// of its result list.
#include <gtest/gtest.h>

#include "ui_model/patient_card.hpp"

using namespace vx;
using namespace vx::card;

namespace {
std::optional<std::string> plus_digits(std::string_view s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  if (d.size() < 9) return std::nullopt;
  return "+998" + d.substr(d.size() - 9);
}
}  // namespace

TEST(PatientCard, BirthDatesAreReadByTheFourFormatsOnly) {
  struct Case {
    const char* stored;
    BirthParts parts;
  } cases[] = {
      {"1990-05-07", {"07", "05", "1990"}},
      {"7.5.1990", {"07", "05", "1990"}},
      {" 07/05/1990 ", {"07", "05", "1990"}},
      {"07-05-1990", {"07", "05", "1990"}},
      {"07.05.90", {}},
      {"07051990", {}},
      {"31.02.2020", {}},
      {"", {}},
      {"1990-05-07 10:00", {}},
      {"29.02.2024", {"29", "02", "2024"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_birth_date(c.stored), c.parts) << c.stored;
}

TEST(PatientCard, ABirthDateIsComposedWholeOrNotAtAll) {
  EXPECT_EQ(compose_birth_date("07", "05", "1990"), "07.05.1990");
  EXPECT_EQ(compose_birth_date("", "", ""), "");
  for (auto [d, m, y] : {std::tuple{"31", "02", "2023"}, std::tuple{"05", "", ""}, std::tuple{"01", "01", "0000"},
                         std::tuple{"29", "02", "2023"}})
    EXPECT_EQ(compose_birth_date(d, m, y), std::nullopt) << d << "." << m << "." << y;
  EXPECT_EQ(year_choices(2026).size(), 2026u - 1900u + 2u);
  EXPECT_EQ(year_choices(2026)[1], "2026");
  EXPECT_EQ(day_choices().back(), "31");
  EXPECT_EQ(month_choices().size(), 13u);
}

TEST(PatientCard, ASaveWritesTheNineFieldsAndLeavesWhatTheUserDidNotTouch) {
  CardInput in;
  in.patient_name = " Aliyev Anvar ";
  in.phone = "90 123 45 67";
  in.birth = {"07", "05", "1990"};
  in.gender = "female";
  in.comment = "  line one\nline two  ";
  CardSave s = card_fields(in, ojson{{"birth_date", "1990-05-07"}, {"gender", "Ayol"}}, plus_digits);
  ASSERT_TRUE(s.error_key.empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.fields.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"patient_name", "birth_date", "phone", "instagram", "address", "doctor",
                                            "gender", "status", "comment"}));
  EXPECT_EQ(s.fields["patient_name"], "Aliyev Anvar");
  EXPECT_EQ(s.fields["birth_date"], "07.05.1990");
  EXPECT_EQ(s.fields["phone"], "+998901234567");
  EXPECT_EQ(s.fields["gender"], "female");  // the stored alias, as its code
  EXPECT_EQ(s.fields["comment"], "line one\nline two");

  // A stored birth date and gender the lists cannot show survive a save that did not touch them...
  CardInput kept;
  kept.gender = "";  // the list and the check marks show neither
  s = card_fields(kept, ojson{{"birth_date", "07.05.90"}, {"gender", "Mister"}}, plus_digits);
  EXPECT_EQ(s.fields["birth_date"], "07.05.90");
  EXPECT_EQ(s.fields["gender"], "Mister");
  // ...while one they can show is saved as the card shows it: "other" under the marks, which show
  // neither, is saved empty; one the card shows differently from the stored text is saved as shown.
  for (const char* stored : {"other", "Boshqa", "female"}) {
    s = card_fields(kept, ojson{{"gender", stored}}, plus_digits);
    EXPECT_EQ(s.fields["gender"], "") << stored;
  }
  // ...and are replaced once the user changed them.
  kept.birth_changed = kept.gender_changed = true;
  s = card_fields(kept, ojson{{"birth_date", "07.05.90"}, {"gender", "other"}}, plus_digits);
  EXPECT_EQ(s.fields["birth_date"], "");
  EXPECT_EQ(s.fields["gender"], "");
}

// A stored date the year list cannot show (before 1900, after this year) opens with the year
// empty; a save that did not touch the lists keeps it as stored instead of refusing the save.
TEST(PatientCard, AStoredBirthDateOutsideTheYearListSurvivesAnUntouchedSave) {
  for (const char* stored : {"1899-12-31", "2031-01-01", "31.12.1899"}) {
    SCOPED_TRACE(stored);
    const BirthParts parts = parse_birth_date(stored);
    CardInput in;
    in.birth = {parts.day, parts.month, ""};  // the year list has no such year
    in.birth_shown = false;
    CardSave s = card_fields(in, ojson{{"birth_date", stored}}, plus_digits);
    ASSERT_TRUE(s.error_key.empty()) << s.error_key;
    EXPECT_EQ(s.fields["birth_date"], stored);
    // Picking a date in the lists replaces it, and a part left empty is refused as ever.
    in.birth_changed = true;
    EXPECT_EQ(card_fields(in, ojson{{"birth_date", stored}}, plus_digits).error_key, "invalid_date");
    in.birth.year = "1990";
    EXPECT_EQ(card_fields(in, ojson{{"birth_date", stored}}, plus_digits).fields["birth_date"],
              parts.day + "." + parts.month + ".1990");
  }
}

TEST(PatientCard, AnIncompleteDateOrABadPhoneSavesNothing) {
  CardInput in;
  in.birth = {"31", "02", "2020"};
  in.birth_changed = true;
  EXPECT_EQ(card_fields(in, ojson::object(), plus_digits).error_key, "invalid_date");
  in.birth = {};
  in.phone = "abc";
  EXPECT_EQ(card_fields(in, ojson::object(), plus_digits).error_key, "invalid_phone");
  in.phone = "   ";
  const CardSave s = card_fields(in, ojson::object(), plus_digits);
  EXPECT_TRUE(s.error_key.empty());
  EXPECT_EQ(s.fields["phone"], "");
}

TEST(PatientCard, ResultLinesTakeTheirTextsAndSourceFromTheRows) {
  const ojson workspace = {{"definitions", {{"MCHC2", {{"mode", "formula"}}}, {"NOTE", {{"mode", "manual"}}}}}};
  const ojson rows[] = {
      {{"_v65_uid", "WBC#1"},
       {"test_code", "WBC"},
       {"test_name", "WBC"},
       {"value", ""},
       {"result", "5.2"},
       {"unit", "10^9/L"},
       {"norma", "4-10"},
       {"abnormal_flag", "N"}},
      {{"_v65_uid", "c1"},
       {"test_code", "MCHC2"},
       {"parameter", "MCHC"},
       {"_v65_custom", true},
       {"_v65_formula_error", "division by zero"}},
      {{"test_name", "note"}, {"_v65_custom", true}, {"test_code", "NOTE"}, {"value", "ok"}},
  };
  const std::vector<ResultLine> lines = result_lines({&rows[0], &rows[1], &rows[2]}, workspace);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].id, "WBC#1");
  EXPECT_EQ(lines[0].value, "5.2");
  EXPECT_EQ(lines[0].reference, "4-10");
  EXPECT_EQ(lines[0].source, "Analyzer");
  EXPECT_EQ(lines[1].name, "MCHC");
  EXPECT_EQ(lines[1].source, "Formula");
  EXPECT_TRUE(lines[1].error);
  EXPECT_EQ(lines[2].id, "row-2");
  EXPECT_EQ(lines[2].source, "Custom");
  EXPECT_TRUE(lines[2].custom);
}
