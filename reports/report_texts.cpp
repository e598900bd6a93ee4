#include "reports/report_texts.hpp"

#include <utf8proc.h>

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

// Walks UTF-8 text code point by code point; a byte that starts no valid sequence is handed on
// alone with code point -1.
template <class F>
void each_code_point(std::string_view s, F&& fn) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = 1;
    if (*p < 0x80) {
      cp = *p;
    } else {
      n = utf8proc_iterate(p, left, &cp);
      if (n <= 0) {
        n = 1;
        cp = -1;
      }
    }
    fn(cp, std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
    p += n;
    left -= n;
  }
}

bool is_white(utf8proc_int32_t cp) {
  if (cp < 0) return false;
  if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x85) return true;
  if (cp < 0x80) return false;
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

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

std::string upper_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_code_point(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (cp < 0) {
      out.append(bytes);
    } else if (cp < 0x80) {
      out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 32) : static_cast<char>(cp));
    } else {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    }
  });
  return out;
}

std::string squeeze_blanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending = false;
  each_code_point(s, [&](utf8proc_int32_t cp, std::string_view bytes) {
    if (is_white(cp)) {
      pending = !out.empty();
      return;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.append(bytes);
  });
  return out;
}

}  // namespace vx
