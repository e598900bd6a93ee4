/*
 * Turns the spellings of an analyzer model into one fixed key, using a single constant table. A
 * lookup tries the text as an exact key first, then cleans it up and compares it with the aliases;
 * normalising is that lookup with the automatic model as its default.
 */
#include "common/analyzer_models.hpp"

#include <array>

#include "common/text.hpp"

namespace vx {

namespace {

constexpr const char* AUTO_MODEL = "AUTO_MINDRAY";

struct ModelAliases {
  const char* key;
  std::array<const char*, 4> aliases;  // nullptr-padded
};

constexpr ModelAliases MODEL_ALIASES[] = {
    {"AUTO_MINDRAY", {"AUTO", "MINDRAY", "MINDRAY AUTO", nullptr}},
    {"MINDRAY_BC20", {"BC20", "BC-20", "MINDRAY BC20", "MINDRAY BC-20"}},
    {"MINDRAY_BC30", {"BC30", "BC-30", nullptr, nullptr}},
    {"MINDRAY_BC3000", {"BC3000", "BC-3000", nullptr, nullptr}},
    {"MINDRAY_BC3600", {"BC3600", "BC-3600", nullptr, nullptr}},
    {"MINDRAY_BC5000", {"BC5000", "BC-5000", nullptr, nullptr}},
    {"MINDRAY_BC6000", {"BC6000", "BC-6000", nullptr, nullptr}},
    {"GENERIC_HL7_ASTM", {"GENERIC", "HL7", "ASTM", nullptr}},
};

}  // namespace

const std::vector<std::string>& analyzer_model_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& m : MODEL_ALIASES) k.emplace_back(m.key);
    return k;
  }();
  return keys;
}

std::optional<std::string> known_analyzer_model(std::string_view value) {
  std::string raw = trim(value.empty() ? std::string_view(AUTO_MODEL) : value);
  // Keys are compared before the clean-up because it would turn their "_" into blanks, and
  // "MINDRAY BC3000" is not an alias.
  for (const auto& m : MODEL_ALIASES)
    if (raw == m.key) return raw;
  // "_" as a space, white space runs collapsed, upper case.
  std::string cleaned;
  cleaned.reserve(raw.size());
  bool pending_space = false;
  for (char c : raw) {
    if (c == '_' || is_ascii_space(c)) {
      // A blank is written only once another character follows, so blanks at either end vanish:
      // "_mindray__bc20_" becomes "MINDRAY BC20" after upper-casing.
      pending_space = !cleaned.empty();
      continue;
    }
    if (pending_space) cleaned.push_back(' ');
    pending_space = false;
    cleaned.push_back(c);
  }
  cleaned = upper_ascii(cleaned);
  for (const auto& m : MODEL_ALIASES)
    for (const char* a : m.aliases)
      if (a && cleaned == a) return std::string(m.key);
  return std::nullopt;
}

std::string normalize_analyzer_model(std::string_view value) {
  return known_analyzer_model(value).value_or(AUTO_MODEL);
}

}  // namespace vx
