/*
 * Converts between stored patient data and what the card shows, and checks the card's input before
 * a save. Birth dates are split into padded parts that match the list entries, then joined again
 * into one text form. A save goes through the birth date, phone and gender in that order and stops
 * at the first error, filling the fields only when all checks pass. Result rows are flattened
 * separately into display lines, with the workspace definitions telling formulas from other custom
 * rows.
 */
#include "ui_model/patient_card.hpp"

#include <charconv>
#include <cstdio>

#include "common/dates.hpp"
#include "common/gender.hpp"
#include "common/json_text.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "patients/workspace_apply.hpp"

namespace vx::card {

namespace {
// Pads to two digits but never cuts: 7 gives "07". The buffer holds any 32-bit int with its sign
// and ending zero.
std::string two(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%02d", n);
  return out;
}
std::string four(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d", n);
  return out;
}

}  // namespace

// "1990-3-7" gives "07", "03" and "1990", the same spelling the day and month lists use.
BirthParts parse_birth_date(std::string_view value) {
  auto d = read_birth_date(value);
  if (!d) return {};
  return BirthParts{two(d->day), two(d->month), four(d->year)};
}

std::optional<std::string> compose_birth_date(std::string_view day, std::string_view month, std::string_view year) {
  const std::string_view d = trim_view(day), m = trim_view(month), y = trim_view(year);
  // Three blanks are a valid answer, a cleared date, so this comes before the digit checks. The
  // empty text is distinct from `nullopt`, which means an error.
  if (d.empty() && m.empty() && y.empty()) return std::string();
  auto dn = date_digits(d, 1, 2), mn = date_digits(m, 1, 2), yn = date_digits(y, 4, 4);
  // The calendar check runs only once all three numbers exist. "31", "02", "1990" fails here,
  // while "7", "3", "1990" gives "07.03.1990".
  if (!dn || !mn || !yn || !is_valid_date(*yn, *mn, *dn)) return std::nullopt;
  return two(*dn) + "." + two(*mn) + "." + four(*yn);
}

std::vector<std::string> day_choices() {
  std::vector<std::string> out{""};
  for (int d = 1; d <= 31; ++d) out.push_back(two(d));
  return out;
}

std::vector<std::string> month_choices() {
  std::vector<std::string> out{""};
  for (int m = 1; m <= 12; ++m) out.push_back(two(m));
  return out;
}

std::vector<std::string> year_choices(int current_year) {
  std::vector<std::string> out{""};
  // The newest year comes first; a current year before 1900 leaves only the empty entry.
  for (int y = current_year; y >= 1900; --y) out.push_back(four(y));
  return out;
}

// For a known code the result is a view of the caller's own text, so that text must outlive it.
// The empty code gives "unknown".
std::string_view gender_display_key(std::string_view code) {
  if (code == "male" || code == "female" || code == "other") return code;
  return "unknown";
}

// Callers must look at `error_key` first, since `fields` is not filled on an error.
CardSave card_fields(const CardInput& in, const ojson& stored_fields,
                     const std::function<std::optional<std::string>(std::string_view)>& normalize_phone) {
  CardSave out;
  const std::string stored_birth = trim(text_field(stored_fields, "birth_date"));
  const std::string stored_gender = text_field(stored_fields, "gender");
  std::string birth;
  // A stored date the lists cannot show (no form reads it, or its year is not among theirs) is
  // left alone until the user picks a date.
  if (!in.birth_changed && !stored_birth.empty() && (!in.birth_shown || parse_birth_date(stored_birth).empty())) {
    birth = stored_birth;
  } else {
    // An untouched date the lists can show is also rebuilt, so a stored "1990-3-7" is saved as
    // "07.03.1990".
    auto composed = compose_birth_date(in.birth.day, in.birth.month, in.birth.year);
    if (!composed) {
      out.error_key = "invalid_date";
      return out;
    }
    birth = *composed;
  }
  std::string phone;
  // A blank phone skips the normalizer and is saved as empty text, which lets the user clear it.
  // For other input `normalize_phone` must hold a function, as an empty one throws when called.
  if (!trim_view(in.phone).empty()) {
    auto normalized = normalize_phone(in.phone);
    if (!normalized) {
      out.error_key = "invalid_phone";
      return out;
    }
    phone = *normalized;
  }
  // What the card shows, except a stored text the list cannot show, which stays until changed.
  std::string gender = in.gender;
  if (!in.gender_changed && !trim_view(stored_gender).empty() && gender_code(stored_gender).empty())
    gender = stored_gender;
  // All nine keys are written, empty ones too, so a cleared text is saved as cleared.
  ojson f = ojson::object();
  f["patient_name"] = trim(in.patient_name);
  f["birth_date"] = birth;
  f["phone"] = phone;
  f["instagram"] = trim(in.instagram);
  f["address"] = trim(in.address);
  f["doctor"] = trim(in.doctor);
  f["gender"] = gender;
  f["status"] = trim(in.status);
  f["comment"] = trim(in.comment);
  out.fields = std::move(f);
  return out;
}

std::vector<ResultLine> result_lines(const std::vector<const ojson*>& visible_rows, const ojson& workspace) {
  std::vector<ResultLine> out;
  const ojson* defs = ConstRecordView(workspace).object("definitions");
  // Each pointer must be non-null, as it is used without a check.
  for (const ojson* row : visible_rows) {
    ResultLine l;
    l.id = text_field(*row, "_v65_uid");
    // Every row adds one line, so the number is the row's position from 0: the third row gets
    // "row-2". Such an id changes when the row moves in the list.
    if (l.id.empty()) l.id = "row-" + std::to_string(out.size());
    l.code = text_field(*row, "test_code");
    if (l.code.empty()) l.code = row_code(*row);
    l.name = first_non_empty({text_field(*row, "test_name"), text_field(*row, "parameter")});
    l.value = text_field(*row, "value");
    if (l.value.empty()) l.value = text_field(*row, "result");
    l.unit = text_field(*row, "unit");
    l.reference = first_non_empty({text_field(*row, "reference_range"), text_field(*row, "norma")});
    l.flag = text_field(*row, "abnormal_flag");
    const bool custom = is_custom_row(*row);
    l.source = "Analyzer";
    if (custom) {
      const std::string code = text_field(*row, "test_code");
      const ojson* def = nullptr;
      if (defs) {
        auto it = defs->find(code);
        if (it != defs->end() && it->is_object()) def = &*it;
      }
      // A custom row whose definition is missing, or has another mode, counts as "Custom".
      l.source = def && text_field(*def, "mode") == "formula" ? "Formula" : "Custom";
      l.error_text = text_field(*row, "_v65_formula_error");
      l.error = !l.error_text.empty();
      // `error` and `custom` exclude each other, and an analyzer row has neither.
      l.custom = !l.error;
    }
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace vx::card
