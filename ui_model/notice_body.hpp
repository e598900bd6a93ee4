#pragma once
// A notice's HTML body as styled text runs, read by an HTML5 parser (gumbo): every character
// reference decoded, nothing fetched (images show their alt text), only http, https and mailto
// links kept.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

enum BodyStyle : std::uint16_t {
  body_bold = 1 << 0,
  body_italic = 1 << 1,
  body_underline = 1 << 2,
  body_code = 1 << 3,
  body_h1 = 1 << 4,
  body_h2 = 1 << 5,
  body_h3 = 1 << 6,
  body_quote = 1 << 7,
  body_bullet = 1 << 8,
  body_muted = 1 << 9,
};

struct BodyRun {
  std::string text;
  std::uint16_t styles = 0;
  std::string link;  // the trimmed address; empty: no link
  bool operator==(const BodyRun&) const = default;
};

// The runs in order; adjacent runs with the same styles and link are joined.
std::vector<BodyRun> render_notice_body(std::string_view html);
std::string body_plain_text(const std::vector<BodyRun>& runs);

// Character references (named ones of a common set, decimal and hex) as UTF-8; others stay as
// written. For the plain text of our own report fragments, not for notice bodies.
std::string decode_entities(std::string_view text);
// Trimmed, it begins with "http://", "https://" or "mailto:" (scheme in any case).
bool openable_link(std::string_view href);

}  // namespace vx
