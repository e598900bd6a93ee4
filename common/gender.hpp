#pragma once
// The patient's gender as a code, as the patient card stores it, and the sex letter the analyzer
// messages carry. Lives here because the link's order messages and the patient windows both read it.
#include <string>
#include <string_view>

namespace vx {

// "male", "female", "other" or "": the value lower-cased and trimmed, with the card's aliases
// (Uzbek and Russian words of older data) mapped; any other text gives "".
std::string gender_code(std::string_view value);

// "M", "F" or "O" for a gender the card rule knows, else "".
std::string_view sex_letter(std::string_view gender);

}  // namespace vx
