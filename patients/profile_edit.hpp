#pragma once
// Edits of one parameter profile as the parameter settings make them: an entry saved from its
// form, an entry switched on or off, every entry switched on, and the codes of the loaded sessions
// registered. The profile is a copy; the caller saves it (save_profile) and applies it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.hpp"

namespace vx {

// An order as typed: a whole number (blanks around it allowed) raised to 1 when smaller; empty
// or not a whole number (a fraction, letters) gives 9999.
long long typed_order(std::string_view typed);

// An entry as its form gives it; every text as typed.
struct ParameterEdit {
  std::string code;
  std::string name_uz, name_ru, name_en, unit, reference, order;
  bool enabled = true;
};
// Lays the form over the profile's entry of the code (trimmed, upper-cased), made when missing:
// names, unit and reference trimmed, the order by typed_order, `enabled`; other fields stay. The
// stored code; empty, with nothing changed, when the typed code is empty.
std::string put_parameter_edit(ojson& profile, const ParameterEdit& edit);

// Flips `enabled` of the code's entry (one without it counts as on). False, with nothing
// changed, when the profile has no record under the code.
bool toggle_parameter(ojson& profile, const std::string& code);
// `enabled` true on every entry that is a record.
void enable_all_parameters(ojson& profile);

// Registers the code of every row of the sessions (profile formula rows left out) the profile of
// `model_key` lacks, in session and row order, each new entry named from its first row; the number
// of entries added. Each addition is saved at once; a failed write throws.
int sync_parameters_from_sessions(const std::vector<const ojson*>& sessions, const std::filesystem::path& profiles_file,
                                  const std::string& model_key);

}  // namespace vx
