/*
 * Checks how saved patient cards, found in a JSON file by a session's key, are laid over that
 * session, and how birth dates are brought to one form. The card tests write the file through the
 * fixture and pass its path along with a session. apply_saved_patient_data and apply_card_overlay
 * change the session in place, the latter also taking a birth date from the intake item, while
 * session_patient_data returns a changed copy. The file is read at the time of use, so it must be
 * written before the call.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_io.hpp"
#include "patients/cards.hpp"
#include "test_support.hpp"

using namespace vx;
namespace fs = std::filesystem;

namespace {

// tmp is declared before file because the path is built from it. No card file exists until
// write_cards is called.
struct CardsFixture : ::testing::Test {
  TempDir tmp;
  fs::path file = tmp.path / "vexal_patient_cards.json";

  // The stream is a temporary, so the text is flushed and closed by the end of the statement and
  // the next call can read it. Earlier content is replaced.
  void write_cards(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

  static ojson session(const std::string& key) {
    ojson s = ojson::object();
    s["key"] = key;
    s["sample_id"] = key;
    s["patient_name"] = "Ali";
    s["params"] = {{"WBC", "5.1"}};
    s["attachments"] = ojson::array({"/a.png"});
    s["raw_items"] = ojson::array();
    s["rows"] = ojson::array({{{"test_code", "WBC"}, {"value", "5.1"}}});
    return s;
  }
};

TEST_F(CardsFixture, IntakeOverlayCopiesTextFieldsOnly) {
  // The card also carries the members that make up the session itself, such as key and rows, some
  // as text, to show that being text is not enough to be copied.
  write_cards(R"({"S-1": {"phone": "+998901234567", "doctor": "Karimov", "first_name": "Ali",
                  "last_name": "Valiyev", "age": 41, "rows": [], "params": {"X": "1"},
                  "key": "OTHER", "sample_id": "OTHER", "attachments": "/etc/passwd",
                  "raw_items": "x", "_v67_demo": "1", "comment": ""}})");
  ojson s = session("S-1");
  const ojson before = s;
  // The item is empty, so every change seen below comes from the card.
  apply_card_overlay(s, ojson::object(), file);
  EXPECT_EQ(s["phone"], "+998901234567");
  EXPECT_EQ(s["doctor"], "Karimov");
  EXPECT_EQ(s["first_name"], "Ali");
  EXPECT_EQ(s["last_name"], "Valiyev");
  EXPECT_EQ(s["comment"], "");          // an empty text is still text
  EXPECT_EQ(s["patient_name"], "Ali");  // a card without the name leaves it alone
  EXPECT_FALSE(s.contains("age"));      // not text
  EXPECT_FALSE(s.contains("_v67_demo"));
  for (auto k : {"key", "sample_id", "rows", "params", "attachments", "raw_items"}) EXPECT_EQ(s[k], before[k]) << k;
}

TEST_F(CardsFixture, CardKeyFallsBackToSampleThenPatient) {
  write_cards(R"({"P7": {"doctor": "D"}, "S9": {"phone": "1"}})");
  // Only a patient id, with blanks around it: it is trimmed before the card is looked up.
  ojson a = ojson::object();
  a["patient_id"] = " P7 ";
  apply_saved_patient_data(a, file);
  EXPECT_EQ(a["doctor"], "D");
  ojson b = ojson::object();
  // An empty key counts as none, so the sample id is tried next.
  b["key"] = "";
  b["sample_id"] = "S9";
  apply_saved_patient_data(b, file);
  EXPECT_EQ(b["phone"], "1");
  ojson none = ojson::object();
  apply_saved_patient_data(none, file);
  EXPECT_EQ(none, ojson::object());
  EXPECT_EQ(patient_card_key(none), "");
}

TEST_F(CardsFixture, MissingDamagedOrListFileChangesNothing) {
  // Besides broken JSON there are files that parse but have the wrong shape: a list of cards, or a
  // card that is text or a list.
  for (const char* text : {"", "[{\"S-1\": {\"phone\": \"1\"}}]", "{bad json", "{\"S-1\": \"not a card\"}",
                           "{\"S-1\": [\"phone\"]}", "\xFF\xFE{}"}) {
    // A case without text means no file at all; fs::remove does not fail when the path is already
    // absent.
    if (*text)
      write_cards(text);
    else
      fs::remove(file);
    ojson s = session("S-1");
    const ojson before = s;
    ojson item = ojson::object();
    apply_card_overlay(s, item, file);
    EXPECT_EQ(s, before) << text;
    EXPECT_EQ(session_patient_data(s, file), before) << text;
  }
  write_cards("[1, 2]");
  EXPECT_EQ(load_patient_cards(file), ojson::object());
}

TEST_F(CardsFixture, OutputCopyLetsTheCardWinAndLeavesTheSession) {
  write_cards(R"({"S-1": {"phone": "card-phone", "doctor": "card-doctor", "rows": []}})");
  ojson s = session("S-1");
  s["phone"] = "record-phone";  // what the workspace laid over it
  // Here the card overrides a value the session already has, but only in the copy; the session
  // keeps its own phone and gains no doctor.
  ojson copy = session_patient_data(s, file);
  EXPECT_EQ(copy["phone"], "card-phone");
  EXPECT_EQ(copy["doctor"], "card-doctor");
  EXPECT_EQ(copy["rows"], s["rows"]);
  EXPECT_EQ(s["phone"], "record-phone");
  EXPECT_FALSE(s.contains("doctor"));
}

TEST_F(CardsFixture, FileEditsTakeEffectAtNextUse) {
  write_cards(R"({"S-1": {"doctor": "A"}})");
  ojson s = session("S-1");
  apply_saved_patient_data(s, file);
  EXPECT_EQ(s["doctor"], "A");
  write_cards(R"({"S-1": {"doctor": "B"}})");
  // The same session is used again, so the new card must also replace the "A" laid over it before.
  apply_saved_patient_data(s, file);
  EXPECT_EQ(s["doctor"], "B");
}

TEST(BirthDate, NormalisedForms) {
  // An empty optional means the text is no date, while blank input is valid and gives an empty
  // text. Slashed dates are read day first, so 7/5/1990 is 7 May. 29.02 passes for 2000 but not
  // for 1900, which was no leap year.
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"1990-05-07", "07.05.1990"},
      {"7.5.1990", "07.05.1990"},
      {"07/05/1990", "07.05.1990"},
      {"7/5/1990", "07.05.1990"},
      {"07-05-1990", "07.05.1990"},
      {" 29.02.2000 ", "29.02.2000"},
      {"", ""},
      {"   ", ""},
      {"1990-02-30", std::nullopt},
      {"29.02.1900", std::nullopt},
      {"May 1990", std::nullopt},
      {"1990-5-7-1", std::nullopt},
      {"07.05.90", std::nullopt},
      {"007.05.1990", std::nullopt},
      {"+7.5.1990", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"1990.05.07", std::nullopt},
      {"13/13/1990", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_birth_date(c.in), c.out) << c.in;
}

TEST_F(CardsFixture, BirthDateFromTheItemThenTheCard) {
  ojson s = session("S-1");
  // The blank birth_date is passed over, and patient_birth_date is taken ahead of date_of_birth.
  ojson item = {
      {"sample_id", "S-1"}, {"birth_date", " "}, {"patient_birth_date", "1990-05-07"}, {"date_of_birth", "01.01.2000"}};
  apply_card_overlay(s, item, file);  // no card file
  EXPECT_EQ(s["birth_date"], "07.05.1990");

  ojson t = session("S-1");
  // A date that cannot be normalised is not dropped.
  apply_card_overlay(t, {{"date_of_birth", " May 1990 "}}, file);
  EXPECT_EQ(t["birth_date"], "May 1990");  // kept as given, trimmed

  ojson u = session("S-1");
  u["birth_date"] = "01.01.1980";
  apply_card_overlay(u, {{"sample_id", "S-1"}}, file);
  EXPECT_EQ(u["birth_date"], "01.01.1980");  // an item without one leaves it

  write_cards(R"({"S-1": {"birth_date": "02.02.1970"}})");
  ojson v = session("S-1");
  apply_card_overlay(v, {{"birth_date", "1990-05-07"}}, file);
  EXPECT_EQ(v["birth_date"], "02.02.1970");  // the card is laid over after the item's date
}

}  // namespace
