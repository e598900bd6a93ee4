#include "reports/report_texts.hpp"


#include "reports/print_design.hpp"

namespace vx {
namespace {

struct ReportTextEntry {
  std::string_view key, uz, ru, en;
};

constexpr ReportTextEntry kReportTexts[] = {
    {"report", "Laboratoriya tekshiruvi natijalari", "Результаты лабораторного исследования",
     "Laboratory examination results"},
    {"footer", "Elektron laboratoriya blankasi", "Электронный лабораторный бланк", "Electronic laboratory report"},
    {"empty_results", "Natija qatorlari mavjud emas", "Строки результатов отсутствуют", "No result rows are available"},
    {"print", "Print", "Печать", "Print"},
    {"close", "Yopish", "Закрыть", "Close"},
    {"signature", "Doktor imzosi", "Подпись врача", "Doctor signature"},
    {"stamp", "Pechat", "Печать", "Stamp"},
};

}  // namespace

std::string report_text(std::string_view language, std::string_view key) {
  const std::string code = design_language(language);
  for (const auto& e : kReportTexts) {
    if (e.key != key) continue;
    std::string_view t = code == "ru" ? e.ru : code == "en" ? e.en : e.uz;
    return std::string(t.empty() ? e.uz : t);
  }
  return std::string(key);
}


}  // namespace vx
