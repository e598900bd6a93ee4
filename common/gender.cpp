#include "common/gender.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace vx {

std::string gender_code(std::string_view value) {
  const std::string v = squeeze_white(unicode_lower(value));
  static const std::array<std::pair<std::string_view, std::string_view>, 11> aliases{{
      {"male", "male"},
      {"erkak", "male"},
      {"\u043c\u0443\u0436\u0441\u043a\u043e\u0439", "male"},  // мужской
      {"\u043c\u0443\u0436\u0447\u0438\u043d\u0430", "male"},  // мужчина
      {"female", "female"},
      {"ayol", "female"},
      {"\u0436\u0435\u043d\u0441\u043a\u0438\u0439", "female"},  // женский
      {"\u0436\u0435\u043d\u0449\u0438\u043d\u0430", "female"},  // женщина
      {"other", "other"},
      {"boshqa", "other"},
      {"\u0434\u0440\u0443\u0433\u043e\u0439", "other"},  // другой
  }};
  for (const auto& [alias, code] : aliases)
    if (v == alias) return std::string(code);
  return {};
}

std::string sex_letter(std::string_view gender) {
  const std::string code = gender_code(gender);
  if (code == "male") return "M";
  if (code == "female") return "F";
  if (code == "other") return "O";
  std::string v = squeeze_white(unicode_lower(gender));
  if (v.empty()) return {};
  if (v.size() > 1 && v.back() == '.') v.pop_back();  // "ж.", "муж."
  // Letters and short forms: Latin, Russian (М, Ж, муж, жен) and Uzbek Cyrillic (Э эркак, А аёл,
  // Б бошқа) and the Uzbek Cyrillic words. Anything else is not a sex the analyzer can use: U.
  static const std::array<std::pair<std::string_view, std::string_view>, 14> forms{{
      {"m", "M"},
      {"f", "F"},
      {"o", "O"},
      {"\u043c", "M"},                          // м
      {"\u043c\u0443\u0436", "M"},              // муж
      {"\u0436", "F"},                          // ж
      {"\u0436\u0435\u043d", "F"},              // жен
      {"\u044d", "M"},                          // э
      {"\u044d\u0440\u043a\u0430\u043a", "M"},  // эркак
      {"\u0430", "F"},                          // а
      {"\u0430\u0451\u043b", "F"},              // аёл
      {"\u0431", "O"},                          // б
      {"\u0431\u043e\u0448\u049b\u0430", "O"},  // бошқа
      {"\u0434\u0440", "O"},                    // др
  }};
  for (const auto& [form, letter] : forms)
    if (v == form) return std::string(letter);
  return "U";
}

}  // namespace vx
