/*
 * Fixes the answers of the row rules with tables of inputs and expected results. The first tests
 * take the rules one at a time: which rows are technical, which number a text holds, what bounds a
 * reference gives, which arrow follows and what value remains after cleaning. The later ones run
 * the steps built on them: report_result_rows turns a session into cleaned rows with arrows, and
 * filter_report_rows picks rows by the words of a design. A changed rule can therefore fail in its
 * own table and again in these later tests.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "common/raw_items.hpp"
#include "reports/row_rules.hpp"

using namespace vx;

namespace {

// Takes text only, so tests with numeric fields write their JSON directly. A field not listed is
// really absent, which is how the fallback cases leave out value or reference_range.
ojson row(std::initializer_list<std::pair<const char*, const char*>> fields) {
  ojson r = ojson::object();
  for (const auto& [k, v] : fields) r[k] = v;
  return r;
}

// A received row as intake builds it: name in test_name and parameter, value in value and result,
// reference in reference_range and norma.
ojson received(const char* name, const char* value, const char* unit = "", const char* ref = "",
               const char* flag = "") {
  // Here test_code stays empty, so a rule that matches must have found its word in another field.
  // The status F is always set, which matters for comment rows with very short names.
  return row({{"test_code", ""},
              {"test_name", name},
              {"parameter", name},
              {"value", value},
              {"result", value},
              {"unit", unit},
              {"reference_range", ref},
              {"norma", ref},
              {"abnormal_flag", flag},
              {"status", "F"},
              {"raw_line", ""},
              {"attachment_path", ""}});
}

// String copies of the arrow constants, so that they compare directly with the returned text and
// with JSON values.
const std::string kUp(kArrowUp);
const std::string kDown(kArrowDown);

}  // namespace

TEST(TechnicalRow, Table) {
  struct Case {
    const char* what;
    ojson r;
    bool with_messages;     // switch on
    bool without_messages;  // switch off
  };
  // The two expectations differ in a single case, WBC Message with see image: it is a cell-count
  // message but no clinical comment, so only the switch keeps it. A metadata word in the name
  // outweighs both exemptions, which is why RBC Comment is technical either way. Descriptive lines
  // such as Abnormal cells stay only with a count above zero: 2 is kept, 0 and positive are not.
  const Case cases[] = {
      {"take mode", received("Take Mode", "O"), true, true},
      {"take mode written as one word", received("TakeMode", "O"), true, true},
      {"age with unit", received("Age", "25", "yr"), true, true},
      {"ref group in list, mixed case and spacing", received("Ref   Group", "General"), true, true},
      {"plain result", received("WBC", "6.21", "10^9/L", "4.00-10.00"), false, false},
      {"clinical comment whatever the switch", received("Anemia", "T"), false, false},
      {"clinical comment but a metadata word", received("Remark", "see smear"), true, true},
      {"message row but a metadata word", received("RBC Comment", "Normal"), true, true},
      {"message and clinical comment", received("WBC Message", "Left shift?"), false, false},
      {"clinical comment with empty value", received("WBC Message", ""), false, false},
      {"message row only: image is a whole word", received("WBC Message", "see image"), false, true},
      {"histogram attachment", received("WBC Histogram. BMP", "[ATTACHMENT SAVED] /data/att/wbc.bmp"), true, true},
      {"descriptive line, zero", received("Abnormal cells", "0"), true, true},
      {"descriptive line, no number", received("Abnormal cells", "positive"), true, true},
      {"descriptive line with a count is kept", received("Abnormal cells", "2"), false, false},
      {"empty name with a value", row({{"value", "5"}}), false, false},
      {"empty name and value", row({{"unit", "g/L"}}), true, true},
      {"raw dump", received("HL7 raw", "MSH|^~\\&"), true, true},
      {"interpretive line", received("Leukocytosis", ""), false, false},  // clinical comment: exempt
      {"flag text in the raw line makes a clinical comment",
       row({{"test_name", "RDW"}, {"value", "12"}, {"raw_line", "OBX|flag H"}}), false, false},
      {"interpretive distribution line",
       row({{"test_name", "RBC"}, {"value", "4.5"}, {"raw_line", "RBC Distribution H"}}), true, true},
      // Cyrillic: caseless matching and word boundaries across scripts.
      {"Cyrillic clinical comment, capitals", received("АНИЗОЦИТОЗ", "+"), false, false},
      {"Cyrillic clinical comment", received("Анемия", "++"), false, false},
      {"общ as a word is metadata", received("Общ. Hypochromia", "+"), true, true},
      {"общ glued to the next word", received("ОБЩ.HYPOCHROMIA", "+"), true, true},
      {"общий is no metadata word", received("Общий белок", "70", "g/L", "64-83"), false, false},
      {"a Cyrillic letter is a word character", received("Ёmode", "5"), false, false},
      {"a hyphen is a boundary", received("WBC-Mode", "5"), true, true},
      {"plural is no metadata word", received("Modes", "5"), false, false},
      {"underscore joins words", received("test_mode", "5"), false, false},
      // A metadata word only in the value the analyzer sent: the name says what the row is.
      {"a metadata word only in the value", received("Note", "see comment"), false, false},
      {"... also where the raw line repeats the value",
       row({{"test_name", "Note"}, {"value", "see comment"}, {"raw_line", "OBX|9|ST|NOTE^Note||see comment||||||F"}}),
       false, false},
      {"a metadata name with such a value", received("Comment", "see comment"), true, true},
      {"a metadata word in the raw line beside the value",
       row({{"test_name", "Note"}, {"value", "x"}, {"raw_line", "OBX|9|ST|MODE^Mode||x"}}), true, true},
  };
  for (const auto& c : cases) {
    // The label is printed on failure, and the loop goes on, so one run reports every case that
    // fails.
    EXPECT_EQ(is_technical_row(c.r, true), c.with_messages) << c.what << " (switch on)";
    EXPECT_EQ(is_technical_row(c.r, false), c.without_messages) << c.what << " (switch off)";
  }
}

TEST(TechnicalRow, ClinicalAndMessageTests) {
  EXPECT_TRUE(is_clinical_comment_row(received("WBC Message", "Left shift?")));
  EXPECT_TRUE(is_wbc_rbc_plt_message_row(received("WBC Message", "Left shift?")));
  // Without a value the same name is no longer a message row, although the table above still keeps
  // it as a clinical comment.
  EXPECT_FALSE(is_wbc_rbc_plt_message_row(received("WBC Message", "")));
  // The whole word image in the value takes the row out of the clinical comments, so only the
  // message rule is left to save it.
  EXPECT_FALSE(is_clinical_comment_row(received("WBC Message", "see image")));
  // Message word first, then the cell kind; a line feed between them breaks the pair.
  EXPECT_TRUE(is_wbc_rbc_plt_message_row(row({{"test_name", "Flag"}, {"value", "PLT clumps"}})));
  EXPECT_FALSE(is_wbc_rbc_plt_message_row(row({{"test_name", "Flag"}, {"value", "x"}, {"raw_line", "\nPLT"}})));
  // A name shorter than three characters needs a value, flag or status to be a comment.
  EXPECT_FALSE(is_clinical_comment_row(row({{"test_name", "Ф"}, {"raw_line", "comment"}})));
  // The status alone lifts the one-letter name over the condition that the row before it fails.
  EXPECT_TRUE(is_clinical_comment_row(row({{"test_name", "Ф"}, {"status", "F"}, {"raw_line", "comment"}})));
  // Three letters are just enough for the name to stand alone, with no value, flag or status.
  EXPECT_TRUE(is_clinical_comment_row(row({{"test_name", "Общ"}})));
  EXPECT_TRUE(is_clinical_comment_row(row({{"test_name", "Морфология"}})));
}

TEST(TechnicalRow, NonTextFieldsAreRead) {
  ojson r = {{"test_name", "WBC"}, {"value", 6.21}, {"reference_range", "4-10"}};
  EXPECT_FALSE(is_technical_row(r, true));
  // The value is the number 12 and not a text. It must be turned into text before it is compared
  // with 4-10, and a rule reading only strings would find no value and give no arrow.
  EXPECT_EQ(abnormal_arrow(ojson{{"test_name", "WBC"}, {"value", 12}, {"reference_range", "4-10"}}), kUp);
  EXPECT_TRUE(is_technical_row(ojson::array(), true));  // a non-record has neither name nor value
}

TEST(NumericValue, FirstNumber) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // Comma and point both act as the decimal sign, and a second one ends the number, so 1,234.5
  // gives 1.234 and not a thousand. A minus directly before the digits belongs to the number even
  // after letters, so abc-5x gives -5, and of two dashes only the last one counts.
  const Case cases[] = {{"<5", 5},           {"12,5 g/L", 12.5}, {"1,234.5", 1.234}, {"-0.3", -0.3},
                        {"H", std::nullopt}, {"", std::nullopt}, {"+7", 7},          {"abc-5x", -5},
                        {"5.", 5},           {"--2", -2},        {"x10^9", 10}};
  for (const auto& c : cases) EXPECT_EQ(numeric_value(c.text), c.want) << c.text;
}

TEST(RefBounds, Table) {
  struct Case {
    const char* text;
    std::optional<double> low, high;
  };
  // A pair joined by a dash is preferred to numbers that come earlier: 10^9/L 4-10 gives 4 and 10,
  // not 10 and 9. A dash after a number separates, while one with no number before it is a sign,
  // so -5 - 5 reads as -5 to 5. A comparison sign fills one side only and leaves the other empty,
  // which is not the same as zero.
  const Case cases[] = {
      {"4,0–10,0", 4.0, 10.0},
      {"4.00-10.00", 4.0, 10.0},
      {" 4.0 — 10.0 ", 4.0, 10.0},
      {"<5", std::nullopt, 5.0},
      {"< 5", std::nullopt, 5.0},
      {">5", 5.0, std::nullopt},
      {"normal", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // A dash between two numbers separates them also when text follows.
      {"4-10 g/L", 4.0, 10.0},
      {"10^9/L 4-10", 4.0, 10.0},
      {"(4 - 10)", 4.0, 10.0},
      // Bounds come out low to high.
      {"10-4", 4.0, 10.0},
      {"5.5 3.5", 3.5, 5.5},
      {"-5 - 5", -5.0, 5.0},
      {"от -5 до 5", -5.0, 5.0},
      {"Мужчины: 130-160 г/л", 130.0, 160.0},
  };
  for (const auto& c : cases) {
    RefBounds b = reference_bounds(c.text);
    EXPECT_EQ(b.low, c.low) << c.text;
    EXPECT_EQ(b.high, c.high) << c.text;
  }
}

TEST(Arrow, Table) {
  struct Case {
    const char* what;
    ojson r;
    std::string want;
  };
  // A known flag is read first, trimmed and in any case, and settles the arrow: L gives the down
  // arrow even for 50 against 4-10. Otherwise the number is compared strictly, so 10.0 on the
  // bound gives nothing and 10.01 points up. If either the number or the bounds are missing, the
  // answer is empty.
  const Case cases[] = {
      {"inside", received("WBC", "6.21", "", "4.00-10.00"), ""},
      {"on the upper bound", received("WBC", "10.0", "", "4.0-10.0"), ""},
      {"above", received("WBC", "10.01", "", "4.0-10.0"), kUp},
      {"below", received("WBC", "3.9", "", "4.0-10.0"), kDown},
      {"on the lower bound", received("WBC", "4", "", "4.0-10.0"), ""},
      {"lower-case flag", received("WBC", "5", "", "4-10", " l "), kDown},
      {"flag A whatever the value", received("WBC", "5", "", "4-10", "A"), kUp},
      {"flag L above the range", received("WBC", "50", "", "4-10", "L"), kDown},
      {"arrow as flag", received("WBC", "5", "", "", "\u2191"), kUp},
      {"unknown flag: the numbers decide", received("WBC", "50", "", "4-10", "N"), kUp},
      {"no number", received("WBC", "H", "", "4-10"), ""},
      {"no range", received("WBC", "50", "", "normal"), ""},
      {"unit after the range", received("HGB", "120", "", "130-160 g/L"), kDown},
      {"only an upper bound", received("CRP", "12,5", "", "<10"), kUp},
      {"only a lower bound", received("X", "3", "", ">5"), kDown},
      {"result and norma as fallbacks", row({{"result", "12"}, {"norma", "4-10"}}), kUp},
  };
  for (const auto& c : cases) EXPECT_EQ(abnormal_arrow(c.r), c.want) << c.what;
}

TEST(PlainValueAndUnit, Table) {
  struct Case {
    ojson r;
    std::string value, unit;
  };
  // Only parts that repeat the row's own fields are cut from the end: the flag in brackets, then
  // the reference in parentheses, then the unit. So 5.2 10^9/L (4-10) [H] shrinks step by step to
  // 5.2. The unit needs a space before it, which is why 12g/L stays whole, and an absent value
  // falls back to result.
  const Case cases[] = {
      {received("WBC", "5.2 10^9/L (4-10) [H]", "10^9/L", "4-10", "H"), "5.2", "10^9/L"},
      {received("WBC", "5.2 [H]", "", "", "H"), "5.2", ""},
      {received("WBC", "5.2 [h]", "", "", "H"), "5.2 [h]", ""},  // the flag's case counts
      {received("HGB", "12 g/L", "g/L"), "12", "g/L"},
      {received("HGB", "12g/L", "g/L"), "12g/L", "g/L"},
      {received("HGB", "  12  ", "  g/L "), "12", "g/L"},
      {received("HGB", "130 г/л (120-160)", "г/л", "120-160"), "130", "г/л"},
      {row({{"result", "7 [L]"}, {"abnormal_flag", "L"}}), "7", ""},
  };
  for (const auto& c : cases) {
    auto [value, unit] = plain_value_and_unit(c.r);
    EXPECT_EQ(value, c.value) << c.r.dump();
    EXPECT_EQ(unit, c.unit) << c.r.dump();
  }
}

TEST(ResultRows, CleansCopiesAndLeavesTheSessionAlone) {
  ojson wbc = received("WBC", "5.2 10^9/L (4-10) [H]", "10^9/L", "4-10", "H");
  wbc["row_id"] = "r1";  // fields added by other subsystems travel along
  // Of the five entries two remain. Take Mode is technical from the start, the bare 5 is no
  // record, and Abnormal cells passes the first test with the 5 in its brackets but is left with x
  // after cleaning.
  ojson session = {{"key", "S1"},
                   {"rows", ojson::array({received("Take Mode", "O"), wbc, 5, received("Anemia", "T"),
                                          // cleaned value loses its number: the second test drops it
                                          received("Abnormal cells", "x [5]", "", "", "5")})}};
  const ojson before = session;
  ojson out = report_result_rows(session, true);
  // The cleaned values must go into copies, because the caller still holds the session with the
  // texts as received.
  EXPECT_EQ(session, before);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["test_name"], "WBC");
  EXPECT_EQ(out[0]["value"], "5.2");
  // The cleaned text is written to both fields, so a column reading either one shows the same
  // value.
  EXPECT_EQ(out[0]["result"], "5.2");
  EXPECT_EQ(out[0]["unit"], "10^9/L");
  // The flag H was cut from the value but still decides the arrow, since 5.2 alone lies within
  // 4-10.
  EXPECT_EQ(out[0]["arrow"], kUp);
  EXPECT_EQ(out[0]["row_id"], "r1");
  EXPECT_EQ(out[1]["test_name"], "Anemia");
  EXPECT_EQ(out[1]["arrow"], "");
}

TEST(ResultRows, BuiltFromRawItemsWhenThereAreNoRows) {
  ojson items = ojson::array();
  // The padded fields show which ones are trimmed. The empty test_name must take its text from
  // test_code.
  items.push_back({{"test_code", " HGB "},
                   {"test_name", ""},
                   {"value", " 120 "},
                   {"unit", " g/L "},
                   {"reference_range", " 130-160 "},
                   {"abnormal_flag", ""},
                   {"status", " F "},
                   {"raw_line", "OBX"}});
  items.push_back({{"test_code", ""}, {"test_name", "  "}, {"value", "9"}});  // no test: skipped
  items.push_back({{"test_code", "PLT"}, {"test_name", "PLT"}, {"value", "250"}, {"reference_range", "150-400"}});
  // The only entry in rows is no record, which counts as having no rows and makes the raw items
  // the source.
  ojson session = {{"rows", ojson::array({"not a record"})}, {"raw_items", items}};
  ojson packed = session;
  packed["raw_items"] = ojson::array();
  // Starting from a copy of the session and replacing only this list means that any difference in
  // the output must come from how the items are stored.
  for (const auto& it : items) append_raw_item(packed["raw_items"], it);
  // The list as grouping keeps it reads as the plain one.
  EXPECT_EQ(report_result_rows(packed, true), report_result_rows(session, true));
  ojson out = report_result_rows(session, true);
  ASSERT_EQ(out.size(), 2u);
  // Only the fields derived from the item are trimmed; the code itself keeps its spaces.
  EXPECT_EQ(out[0]["test_code"], " HGB ");  // as received
  EXPECT_EQ(out[0]["test_name"], "HGB");
  EXPECT_EQ(out[0]["parameter"], "HGB");
  EXPECT_EQ(out[0]["value"], "120");
  EXPECT_EQ(out[0]["unit"], "g/L");
  EXPECT_EQ(out[0]["norma"], "130-160");
  EXPECT_EQ(out[0]["status"], "F");
  // The arrow is worked out for rows built this way too: 120 is below 130-160 and no flag is set.
  EXPECT_EQ(out[0]["arrow"], kDown);
  EXPECT_EQ(out[1]["test_name"], "PLT");
  EXPECT_EQ(out[1]["arrow"], "");
  // A session that is no record at all gives an empty list instead of an error.
  EXPECT_TRUE(report_result_rows(ojson::array(), true).empty());
}

TEST(FilterRows, IncludeExcludeAndTechnicalRows) {
  // Besides the ordinary rows the list holds a technical row and a bare number, neither of which
  // may appear in any result below, whatever the filter words are.
  ojson rows = ojson::array({received("WBC", "6.2"), received("PLT", "250"), received("WBC Message", "Left shift?"),
                             received("Anemia", "T"), received("Take Mode", "O"), received("Лейкоциты", "6"), 42});
  // Joins the kept names in order, so one comparison checks both the choice and the sequence. If
  // the bare 42 were kept, looking up its name would throw and fail the test.
  auto names = [](const ojson& kept) {
    std::string s;
    for (const auto& r : kept) s += (s.empty() ? "" : ",") + r["test_name"].get<std::string>();
    return s;
  };
  auto design = [](const char* include, const char* exclude) {
    return ojson{{"filters", {{"include", include}, {"exclude", exclude}}}};
  };
  EXPECT_EQ(names(filter_report_rows(rows, design("", ""), true)), "WBC,PLT,WBC Message,Anemia,Лейкоциты");
  // An include word has to be found in the row, and clinical comments get no exemption from that,
  // so Anemia drops out here.
  EXPECT_EQ(names(filter_report_rows(rows, design("WBC", ""), true)), "WBC,WBC Message");
  // Bars, semicolons, commas and line breaks all separate words, which are then trimmed and
  // compared without regard to case, Cyrillic included. The empty word after the last comma must
  // be ignored, since an empty text is found in every row.
  EXPECT_EQ(names(filter_report_rows(rows, design(" plt | ; \n ЛЕЙКОЦИТЫ ,", ""), true)), "PLT,Лейкоциты");
  // Exclude words never remove clinical comment rows.
  EXPECT_EQ(names(filter_report_rows(rows, design("", "anemia;wbc;лейкоциты"), true)), "PLT,WBC Message,Anemia");
  // The words can also be handed over directly, without a design around them. None of them occurs
  // in the rows that remain, so the result equals that of empty filters.
  EXPECT_EQ(names(filter_report_rows(rows, RowFilterWords{"", "raw|hex|attachment|scattergram|histogram"}, true)),
            "WBC,PLT,WBC Message,Anemia,Лейкоциты");
  // A design without readable filters only drops the technical rows.
  EXPECT_EQ(names(filter_report_rows(rows, ojson{{"filters", "wbc"}}, true)), "WBC,PLT,WBC Message,Anemia,Лейкоциты");
  EXPECT_EQ(names(filter_report_rows(rows, ojson("design"), true)), "WBC,PLT,WBC Message,Anemia,Лейкоциты");
  EXPECT_EQ(names(filter_report_rows(rows, ojson::object(), true)), "WBC,PLT,WBC Message,Anemia,Лейкоциты");
  // Positions point into the given list; rows come back unchanged.
  auto pos = filter_row_positions(rows, design("wbc", ""), true);
  // PLT at position 1 is left out, so the second kept row has position 2. Code using these numbers
  // must index the original list and not the filtered one.
  ASSERT_EQ(pos.size(), 2u);
  EXPECT_EQ(pos[0], 0u);
  EXPECT_EQ(pos[1], 2u);
  EXPECT_EQ(filter_report_rows(rows, design("wbc", ""), true)[1], rows[2]);
}

TEST(FilterRows, MessageSwitchReachesTheFilter) {
  ojson rows = ojson::array({received("WBC Message", "see image"), received("WBC", "6")});
  // The message row is kept only by the switch, since its word image rules it out as a clinical
  // comment. Turning the switch off leaves WBC alone.
  EXPECT_EQ(filter_report_rows(rows, ojson::object(), true).size(), 2u);
  EXPECT_EQ(filter_report_rows(rows, ojson::object(), false).size(), 1u);
}
