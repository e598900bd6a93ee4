/*
 * Packs a report into an HTML clipboard payload and unpacks such a payload again. Packing removes
 * the toolbar, marks the fragment inside the body, and only then measures offsets, because each
 * insertion shifts the bytes behind it. The header has a fixed length, so offsets can be computed
 * before it is joined to the body. Reading accepts just the strict layout that packing writes.
 */
#include "reports/clipboard.hpp"

#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "common/regex.hpp"

namespace vx {

namespace {

const Regex& toolbar_pattern() {
  // "(?s)" lets the dot cross line ends, and the lazy match stops at the first "</div>", so the
  // toolbar must hold no nested div.
  static const Regex re("(?s)<div class=[\"']toolbar[\"'].*?</div>", Regex::kCaseless);
  return re;
}
const Regex& body_open_pattern() {
  static const Regex re("<body[^>]*>", Regex::kCaseless);
  return re;
}
const Regex& body_close_pattern() {
  static const Regex re("</body>", Regex::kCaseless);
  return re;
}

// Fixed-width digits keep the header length constant: 13 bytes for the version line, then 22, 20,
// 26 and 24, together 105.
std::string header_line(const char* name, std::size_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%010zu", value);
  return std::string(name) + ":" + digits + "\r\n";
}

}  // namespace

std::string remove_report_toolbar(std::string_view html) {
  const std::optional<RegexMatch> bar = toolbar_pattern().find(html);
  if (!bar) return std::string(html);
  std::string out(html.substr(0, bar->begin));
  out.append(html.substr(bar->end));
  return out;
}

std::string html_clipboard_payload(std::string_view report_html) {
  std::string body = remove_report_toolbar(report_html);
  if (body.find(kStartFragment) == std::string::npos) {
    // The end marker first, so the place of the opening tag found after it still holds.
    const std::optional<RegexMatch> open = body_open_pattern().find(body);
    const std::optional<RegexMatch> close = body_close_pattern().find(body);
    // A closing tag that lies before the opening one gets no marker; the search below then finds
    // no end and throws.
    if (close && (!open || close->begin >= open->end)) body.insert(close->begin, kEndFragment);
    if (open) body.insert(open->end, kStartFragment);
  }
  // Offsets count bytes of the UTF-8 text, which the body already is.
  const std::size_t start = body.find(kStartFragment);
  const std::size_t end = start == std::string::npos ? std::string::npos : body.find(kEndFragment, start);
  if (start == std::string::npos || end == std::string::npos)
    throw std::runtime_error("The report has no body element to copy.");
  const std::size_t h = kHtmlClipboardHeaderBytes;
  std::string payload = "Version:0.9\r\n";
  payload += header_line("StartHTML", h);
  payload += header_line("EndHTML", h + body.size());
  // For "<body>Hi</body>" the start marker lands at 6 and is 20 bytes long, so StartFragment is
  // 105+6+20=131, EndFragment 133 and EndHTML 158.
  payload += header_line("StartFragment", h + start + kStartFragment.size());
  payload += header_line("EndFragment", h + end);
  payload += body;
  payload.push_back('\0');
  return payload;
}

std::optional<HtmlClipboardContent> read_html_clipboard(std::string_view payload) {
  static constexpr const char* kNames[] = {"StartHTML", "EndHTML", "StartFragment", "EndFragment"};
  constexpr std::string_view version = "Version:0.9\r\n";
  if (payload.substr(0, version.size()) != version) return std::nullopt;
  std::size_t at = version.size();
  std::size_t values[4] = {};
  for (int i = 0; i < 4; ++i) {
    const std::string name = std::string(kNames[i]) + ":";
    if (payload.substr(at, name.size()) != name) return std::nullopt;
    at += name.size();
    const std::string_view digits = payload.substr(at, 10);
    if (digits.size() != 10 || payload.substr(at + 10, 2) != "\r\n") return std::nullopt;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), values[i]);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    at += 12;
  }
  const auto [start_html, end_html, start_fragment, end_fragment] = values;
  // After the four lines at is 105, which StartHTML must equal. The ordered chain up to the
  // payload size keeps both substr calls below in range.
  if (start_html != at || start_html > start_fragment || start_fragment > end_fragment || end_fragment > end_html ||
      end_html > payload.size())
    return std::nullopt;
  return HtmlClipboardContent{std::string(payload.substr(start_html, end_html - start_html)),
                              std::string(payload.substr(start_fragment, end_fragment - start_fragment))};
}

}  // namespace vx
