#pragma once
// The advanced patient editor without its window: the nine free-text fields of its info tab, the
// parameter definition form with its save and delete, the definition list, and the inline cell
// edit that the editor, the dashboard's result panel and the patient card share. Each works on
// the workspace and the session in memory; the application saves the file and lays the workspace
// over the sessions afterwards.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx::editor {

// ---- info tab ----

// The nine fields of the info tab, each trimmed; nothing is checked.
struct InfoInput {
  std::string patient_name, birth_date, phone, instagram, address, doctor, gender, status, comment;
};
ojson info_fields(const InfoInput& input);

// ---- definitions ----

// The definition form as typed.
struct DefinitionForm {
  std::string code, name, mode = "manual", formula, value, unit, reference, decimals = "2";
  bool enabled = true;
  bool operator==(const DefinitionForm&) const = default;
};

// The form of the definition under `code` for the patient under `key`: its code, plain name (else
// the code), mode (else manual), formula, the patient's own value (else the default value), unit,
// reference, decimals (2 when missing) and switch (on when missing). The empty form when there is
// no such definition.
DefinitionForm definition_form(const ojson& workspace, const std::string& key, const std::string& code);

// What a definition save did: the code stored, or the catalog key of what is missing ("code" or
// "formula"), with nothing changed.
struct DefinitionSave {
  std::string code;
  std::string missing;  // "" when saved
  explicit operator bool() const { return missing.empty(); }
};
// Replaces the definition under the form's code (trimmed, upper case, white-space runs made "_")
// by one holding exactly the form's fields, keeping the earlier order and default value (a new one
// goes last); a manual value becomes this patient's own. Decimals: a whole number clamped to 0..8,
// 2 when empty or not a whole number.
DefinitionSave save_definition(ojson& workspace, const std::string& key, const DefinitionForm& form);

// Removes the definition of the typed code, normalised as the save does it, and that code's value
// from every patient. The code removed; none for an empty code.
std::optional<std::string> delete_definition(ojson& workspace, std::string_view typed_code);

// One line of the definition list, sorted by order (9999 when missing or not a whole number) and
// then by code; entries that are not records are left out.
struct DefinitionLine {
  std::string code, name, mode, value;  // value: the session's current value of the code's row
  bool operator==(const DefinitionLine&) const = default;
};
std::vector<DefinitionLine> definition_lines(const ojson& workspace, const ojson& session);

// ---- the inline cell edit ----

// The row field a result list column edits: name, value, unit, reference and flag; none for the
// other columns (code, source, state, ...).
std::optional<std::string_view> cell_field(std::string_view column);

// The row of the session whose id, as text, is `row_id`; nullptr when none.
ojson* row_by_id(ojson& session, std::string_view row_id);
// The text the cell editor starts with: the row's current value of the field, empty when missing.
std::string cell_text(const ojson& row, std::string_view field);

// Commits a typed text (trimmed) into one field of the row with the id: the row's fields are set;
// an analyzer or profile formula row keeps the correction under its row id in the patient's
// `result_overrides`; a manual or formula row keeps a value as the patient's own and a name, unit,
// reference or flag in its definition (for every patient; without a definition only the row
// changes). False, with nothing changed, when the session has no row with the id or the field is
// not editable.
bool commit_cell(ojson& session, ojson& workspace, const std::string& key, std::string_view row_id,
                 std::string_view field, std::string_view typed);

}  // namespace vx::editor
