#pragma once
// Laying the patient workspace over result sessions. Sessions are rebuilt from the history at every
// start, so the laboratory's changes live in the workspace and are applied again whenever they may
// matter: patient fields, row corrections keyed by row id, hidden rows, the manual and formula rows
// made from the parameter definitions, and the session's parameter texts.
//
// Row ids (`_v65_uid`): "<row code>#<n>" counted per code within a session for analyzer and profile
// formula rows, "CUSTOM:<code>" for the rows made here; ids a view gave ("ROW:", "row-") are kept.
// A row keeps its id once it has one.
//
// Everything here runs on the window thread; nothing reads or writes the workspace file.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/records.hpp"
#include "patients/formulas.hpp"

namespace vx {

using HiddenRows = std::unordered_set<std::string>;

// The fields a correction may set on a row; any other stored field is ignored.
inline constexpr std::string_view CORRECTION_FIELDS[] = {"unit",          "norma",          "value",     "result",
                                                         "status",        "parameter",      "test_code", "test_name",
                                                         "abnormal_flag", "reference_range"};

// `_row_code`: the first non-empty of test_code, test_name, parameter, trimmed, white-space runs made
// one blank, upper-cased; "PARAM" when all are empty.
std::string row_code(const ojson& row);
// True for a manual or formula row made from the definitions (`_v65_custom`).
bool is_custom_row(const ojson& row);
// A definition's `order` as a whole number; 9999 when missing or not a whole number.
long long definition_order(const ojson& definition);

// `_ensure_row_uids`: gives each row record without an id "<code>#<n>", continuing after the
// highest number an id of that code already carries (custom rows do not count).
void ensure_row_uids(ojson& session);

// The record's `hidden_rows` as non-empty texts.
HiddenRows hidden_row_ids(const ojson& patient_record);

// `_value_map`: row code -> number of each row record that is neither custom nor hidden, read from
// `value` (else, when missing or empty, `result`); a later row of a code replaces an earlier one.
// The counts NEU/NEUT#, LYM/LYM# and MON/MON# stand in for each other when only one is there.
FormulaValues value_map(const ojson& session, const HiddenRows& hidden);

// `_sync_session_params`: rebuilds `params` from the row records not hidden: display name ->
// "value unit [flag] (reference)", each part only when not empty.
void sync_session_params(ojson& session, const HiddenRows& hidden);

// The row name of a definition: its name in the language ("uz", "ru", "en"; anything else is
// "uz"), else `name`, else `name_uz`, else the code.
std::string definition_display_name(const ojson& definition, std::string_view code, std::string_view lang);

// `_apply_workspace_to_session`: lays the workspace over one session in place (fields, ids,
// corrections, custom rows, params). A session without a key is left unchanged. A session without
// a stored record gets the empty one; nothing is added to `workspace` and nothing saved. Running it again gives the
// same session. `lang` is the application's language variable.
void apply_workspace_to_session(ojson& session, ojson& workspace, std::string_view lang);
// The same with the session's record already at hand (a record of `workspace`, or the empty one).
void apply_workspace_to_session(ojson& session, ojson& workspace, std::string_view lang, const ojson& record);

// The same over every session. Sessions: a SessionMap (for_each_mut) or a map of key -> session.
template <class Sessions>
void apply_workspace_to_sessions(Sessions& sessions, ojson& workspace, std::string_view lang) {
  if constexpr (requires { sessions.for_each_mut([](const std::string&, ojson&) {}); }) {
    sessions.for_each_mut([&](const std::string&, ojson& s) { apply_workspace_to_session(s, workspace, lang); });
  } else {
    for (auto& entry : sessions) apply_workspace_to_session(entry.second, workspace, lang);
  }
}

// True when laying the workspace over the session under the key leaves its rows and `params` as
// they are but for ids and a rebuild: no definitions, no hidden rows and no corrections for it.
bool workspace_has_nothing_for(const ojson& workspace, const std::string& key);
// The same for the session's record found already (nullptr: it has none).
bool workspace_has_nothing_for(const ojson& workspace, const ojson* record);

// The workspace laid over a session whose rows changed since the last application only by the rows
// now at the places `added` (ascending), which have no id yet: what apply_workspace_to_session gives,
// at the cost of those rows. The last application found nothing for the session
// (workspace_has_nothing_for) and left `known_params` keys in `params`, one per row when
// `one_to_one`; since then the rows before and after the added ones kept their order, and `params`
// changed only as grouping changes it (a new name after the known keys, a known key's text
// replaced). False, with nothing changed, when the workspace has something for the session or the
// added rows' keys cannot be placed so: apply_workspace_to_session then. `record_place`, when given,
// is where the patient's record was in `patients` last time (looked at first) and where it is now.
bool apply_workspace_to_added_rows(ojson& session, ojson& workspace, const std::vector<std::size_t>& added,
                                   std::size_t known_params, bool one_to_one, std::size_t* record_place = nullptr);

// The names the custom rows of the enabled definitions take in `params`.
std::vector<std::string> definition_param_names(const ojson& workspace, std::string_view lang);
// True when a patient's record holds result corrections.
bool record_has_result_overrides(const ojson& record);

// `_visible_rows`: the session's row records whose id is not hidden for its patient, in row order.
// Adds no record. The pointers are into `session` and stay valid
// until its rows change.
std::vector<const ojson*> visible_rows(const ojson& session, ojson& workspace);
std::vector<ojson*> visible_rows(ojson& session, ojson& workspace);

// `_session_search_text`: patient_name, patient_id, sample_id, phone, birth_date, doctor, address,
// status and the names of `params`, joined with single blanks, lower-cased.
std::string session_search_text(const ojson& session);
// Whether a query matches a search text: the lower-cased, trimmed query is part of it.
bool search_text_matches(std::string_view search_text, std::string_view query);

}  // namespace vx
