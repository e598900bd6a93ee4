#pragma once
// The HTML fragment of one session: inline-styled markup (clinic header, heading, patient table,
// result table, signature and stamp) that keeps its look when pasted into a rich-text editor.
// It is the `html` field of the web session sync and, reduced to plain text, the clipboard's
// fallback. It takes its accent, labels, patient fields and rows from the session design preset
// (reports/session_preset.hpp), not from the A4 print design.
//
// Markup rules: attribute values in single quotes, no white space between elements, every text
// from the preferences, the labels, the session, its card or a row escaped with html_escape; the
// accent (a fixed preset colour) and image data URIs (base64) are inserted as they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/records.hpp"

namespace vx {

inline constexpr std::uintmax_t kFragmentImageMaxBytes = 2'000'000;

// Everything the fragment reads besides the session and its card; the caller reads them afresh
// on the window thread for every build.
struct FragmentInputs {
  ojson prefs = ojson::object();           // DudovazivaPrefs as read_prefs gives them
  std::optional<std::string> ui_language;  // the language variable; unset: the `language` preference
  bool print_wbc_rbc_plt_messages = true;  // display preference of the technical-row test
};

// _image_data_uri: "data:" + media type of the extension ("image/png" when unknown) + ";base64,"
// + the file's bytes in Base64, for a path (trimmed) naming a regular file of at most 2,000,000
// bytes; "" for an empty path or a missing, larger or unreadable file. Never throws.
std::string image_data_uri(std::string_view path);

// Base64 (RFC 4648, with padding).
std::string base64_encode(std::string_view bytes);

// _ckeditor_html: the fragment of one session. `card` is the session's entry of the older patient
// card file (an object, or null when there is none); its values are laid over the session's
// patient fields. A session that is not an object counts as an empty one. Never throws.
std::string ckeditor_html(const ojson& session, const ojson& card, const FragmentInputs& in);

}  // namespace vx
