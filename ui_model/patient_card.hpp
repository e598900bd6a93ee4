#pragma once
// The patient card without a window: the split birth date, the gender list, the nine fields a save
// writes, and the rows of its result list.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx::card {

// Day, month (two digits) and year (four) of a stored birth date read as "%d.%m.%Y", "%Y-%m-%d",
// "%d/%m/%Y" or "%d-%m-%Y" (one-digit day and month allowed, four-digit year needed); three
// empty texts for an empty value or one no format reads whole.
struct BirthParts {
  std::string day, month, year;
  bool empty() const { return day.empty() && month.empty() && year.empty(); }
  bool operator==(const BirthParts&) const = default;
};
BirthParts parse_birth_date(std::string_view value);
// "" when all three are empty; none when only some are, or they make no calendar date; else
// DD.MM.YYYY.
std::optional<std::string> compose_birth_date(std::string_view day, std::string_view month, std::string_view year);

// The drop-down lists' entries: an empty entry first, then "01".."31", "01".."12", and the years
// from `current_year` down to 1900.
std::vector<std::string> day_choices();
std::vector<std::string> month_choices();
std::vector<std::string> year_choices(int current_year);

// The gender list's codes in its order, and the card text key of each.
inline constexpr std::array<std::string_view, 4> kGenderCodes = {"", "male", "female", "other"};
std::string_view gender_display_key(std::string_view code);  // "unknown", "male", "female", "other"

// What the card shows and what its user typed or chose.
struct CardInput {
  std::string patient_name, phone, instagram, address, doctor, status, comment;
  BirthParts birth;
  std::string gender;  // a code of kGenderCodes
  // Whether the user touched the birth date lists or the gender since the card opened.
  bool birth_changed = false;
  bool gender_changed = false;
  // Whether the lists showed the stored birth date whole when the card opened (a year before 1900
  // or after this one is not among them).
  bool birth_shown = true;
};

struct CardSave {
  ojson fields;           // the nine fields, when the input is sound
  std::string error_key;  // else "invalid_date" or "invalid_phone"
};
// The fields a save writes: what the card shows. `stored_fields` are the birth date and gender the
// card opened with; one that the lists cannot show stays as it was unless the user changed that
// field, so a save the user did not make to a field erases nothing.
CardSave card_fields(const CardInput& input, const ojson& stored_fields,
                     const std::function<std::optional<std::string>(std::string_view)>& normalize_phone);

// The card's result list: one line per visible row, in session order.
struct ResultLine {
  std::string id;  // the row id (rows without one: "row-<n>")
  std::string code, name, value, unit, reference, flag;
  std::string source;      // "Formula", "Custom" or "Analyzer"
  bool error = false;      // a formula row whose value could not be computed
  std::string error_text;  // and why, as the row keeps it
  bool custom = false;     // another manual or formula row
  bool operator==(const ResultLine&) const = default;
};
std::vector<ResultLine> result_lines(const std::vector<const ojson*>& visible_rows, const ojson& workspace);

}  // namespace vx::card
