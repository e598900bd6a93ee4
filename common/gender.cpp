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
      {"\u043c\u0443\u0436\u0441\u043a\u043e\u0439", "male"},        // мужской
      {"\u043c\u0443\u0436\u0447\u0438\u043d\u0430", "male"},        // мужчина
      {"female", "female"},
      {"ayol", "female"},
      {"\u0436\u0435\u043d\u0441\u043a\u0438\u0439", "female"},      // женский
      {"\u0436\u0435\u043d\u0449\u0438\u043d\u0430", "female"},      // женщина
      {"other", "other"},
      {"boshqa", "other"},
      {"\u0434\u0440\u0443\u0433\u043e\u0439", "other"},             // другой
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
  const std::string v = squeeze_white(gender);
  if (v.empty()) return {};
  std::size_t end = 0;
  next_utf8(v, end);
  return unicode_upper(std::string_view(v).substr(0, end));
}

}  // namespace vx
