#pragma once
// The designed report on the clipboard: the HTML clipboard format ("HTML Format": five ASCII
// header lines with byte offsets, the marked-up report, one NUL byte) and the reading of it back.
#include <optional>
#include <string>
#include <string_view>

namespace vx {

inline constexpr std::string_view kStartFragment = "<!--StartFragment-->";
inline constexpr std::string_view kEndFragment = "<!--EndFragment-->";
inline constexpr std::size_t kHtmlClipboardHeaderBytes = 105;

// The report without its on-screen toolbar: the first `<div class=` + toolbar in either quote up
// to the next "</div>", matched in any case; a report without one is returned as it is.
std::string remove_report_toolbar(std::string_view html);

// The payload: the toolbar removed; fragment markers put after the first body opening tag and
// before the first "</body>" unless the report holds a start marker already; the header with
// StartHTML (105), EndHTML (105 + the body's bytes), StartFragment (the first byte after the start
// marker) and EndFragment (the first byte of the end marker), each ten zero-padded digits and
// CR LF; then the body and a NUL byte outside EndHTML. Throws std::runtime_error when a marker is
// missing (a report without a body element).
std::string html_clipboard_payload(std::string_view report_html);

// What a payload carries, by its header: the document (StartHTML to EndHTML) and the fragment
// between the markers. nullopt for a header that is not the five lines or offsets out of order.
struct HtmlClipboardContent {
  std::string html;
  std::string fragment;
};
std::optional<HtmlClipboardContent> read_html_clipboard(std::string_view payload);

}  // namespace vx
