#pragma once
// The patient's gender as a code, as the patient card stores it, and the sex letter the analyzer
// messages carry. Lives here because the link's order messages and the patient windows both read it.
#include <string>
#include <string_view>

namespace vx {

// "male", "female", "other" or "": the value lower-cased and trimmed, with the card's aliases
// (Uzbek and Russian words of older data) mapped; any other text gives "".
std::string gender_code(std::string_view value);

// The sex the analyzer messages carry, an HL7 code: M, F or O for the words the card knows and
// their usual letters and short forms (Latin, Russian, Uzbek Cyrillic: "m", "Ж", "Э", "жен."),
// U for any other gender; "" when there is no gender.
std::string sex_letter(std::string_view gender);

}  // namespace vx
