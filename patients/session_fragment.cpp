/*
 * Builds the printable HTML fragment of one session's results, with inline styles and with its
 * images embedded as data URIs, so it needs no stylesheet or image file beside it. ckeditor_html
 * first settles preferences, language, preset and filtered rows, then appends clinic header,
 * patient table, result table and signature images to one string in reading order. Stored text and
 * labels pass through esc on their way into the markup. Images go from a preference path through
 * image_data_uri to base64_encode, and an empty URI means the image is left out. Nothing is kept
 * between calls, so each one reads the image files again.
 */
#include "patients/session_fragment.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/catalog.hpp"
#include "common/prefs.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "patients/cards.hpp"
#include "reports/row_rules.hpp"
#include "reports/session_preset.hpp"

namespace vx {

namespace fs = std::filesystem;

namespace {

// The fragment reads every value by the rule where empty or false values give nothing
// (text_unless_off): an absent or false value (null, false, 0, "", [] or {}) gives "".
std::string esc(std::string_view text) { return html_escape(text); }

// Judged by the extension alone, never by the file's content: "Scan.JPG" is lowered to ".jpg" and
// gives image/jpeg. An unlisted or missing extension counts as PNG.
std::string_view media_type(const fs::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types = {{
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
  }};
  const std::string ext = lower_ascii(path.extension().string());
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "image/png";
}

// The value cell's colour from the letters of the analyzer flag: H is high before L is low. A flag
// that says normal holds an L ("NORMAL") and keeps the ink colour.
std::string_view value_color(const ConstRowView& row) {
  // Trimmed and upper-cased first, so " low " is compared as "LOW": it has no H, holds an L and
  // gets the blue. A flag holding both letters gets the red, because H is tested first.
  const std::string flag = upper_ascii(trim(row.abnormal_flag().unless_off()));
  if (flag == "N" || flag == "NORMAL") return "#172033";
  if (flag.find('H') != std::string::npos) return "#b91c1c";
  if (flag.find('L') != std::string::npos) return "#1d4ed8";
  return "#172033";
}

// Maps a patient field to the key of its label where the two differ; other fields use their own
// key.
std::string_view patient_label_key(std::string_view field_key) {
  if (field_key == "patient_name") return "patient";
  if (field_key == "last_timestamp") return "exam_time";
  return field_key;
}

// Shared by the four body cells. It ends without a semicolon, so whatever is appended after it
// must begin with one.
constexpr std::string_view kCell = "border:1px solid #d5dde8;padding:8px";

}  // namespace

// The piece size has to stay a multiple of 3: only the last piece may then end in "=" padding,
// which in the middle would break the joined text. Empty input gives "".
std::string base64_encode(std::string_view bytes) {
  // OpenSSL takes an int length: a long text goes in pieces of whole groups.
  constexpr std::size_t kPiece = 3 * (1u << 20);
  // Four characters for each started group of three bytes, plus one: 4 bytes give (4 + 2) / 3 * 4
  // + 1 = 9, that is 8 characters and the NUL.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');  // and the NUL it writes
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
    const std::size_t len = std::min(kPiece, bytes.size() - at);
    // The returned length leaves out the NUL, so the next piece overwrites it and the final resize
    // cuts off the last one.
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(len)));
  }
  out.resize(written);
  return out;
}

// Gives "" for an empty path, a missing, oversized or unreadable file and for any exception, so a
// bad image setting costs the image and not the whole fragment.
std::string image_data_uri(std::string_view path_text) {
  try {
    const std::string trimmed = trim(path_text);
    if (trimmed.empty()) return {};
    const fs::path path(trimmed);
    std::error_code ec;
    // The error_code overload reports a missing file as false instead of throwing; directories are
    // turned away here too.
    if (!fs::is_regular_file(path, ec)) return {};
    const auto size = fs::file_size(path, ec);
    if (ec || size > kFragmentImageMaxBytes) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Read to the end rather than trusting the size: a file that grew past the limit is refused.
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char chunk[65536];
    // The last read normally comes up short and sets the fail state, but its gcount bytes are
    // appended before the condition is tested again. The buffer can pass the limit by one chunk at
    // most.
    while (in && bytes.size() <= kFragmentImageMaxBytes) {
      in.read(chunk, sizeof chunk);
      bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    // Only bad() marks a read error here, since eof and fail are also set after a normal read to
    // the end.
    if (in.bad() || bytes.size() > kFragmentImageMaxBytes) return {};
    std::string uri = "data:";
    uri += media_type(path);
    uri += ";base64,";
    uri += base64_encode(bytes);
    return uri;
  } catch (...) {
    return {};
  }
}

std::string ckeditor_html(const ojson& session_in, const ojson& card, const FragmentInputs& in) {
  static const ojson empty = ojson::object();
  // Anything but an object is read as an empty one. Both branches are const lvalues, so the
  // reference binds without a copy.
  const ojson& session = session_in.is_object() ? session_in : empty;
  const ojson& prefs = in.prefs.is_object() ? in.prefs : empty;

  const Lang lang = current_language(in.ui_language ? &*in.ui_language : nullptr, &prefs);
  const std::string language(language_code(lang));
  const std::string preset = prefs_text(prefs, pref::preset.name, kFallbackPresetKey);
  const ojson design = design_preset(preset, prefs, language);
  // Goes unescaped into single-quoted style attributes below, so it must be a plain CSS colour
  // without quotes.
  const std::string accent(preset_accent(preset));
  const ojson labels = preset_labels(language);
  // The text comes back already escaped; passing it through esc again would show the entities
  // themselves.
  auto label = [&labels](std::string_view key) { return esc(ConstRecordView(labels).field(key).unless_off()); };
  // Shares its name with the namespace: pref.field reads the stored preferences, while vx::pref::
  // names the preference definitions.
  const ConstRecordView pref(prefs);

  static const ojson no_rows = ojson::array();
  auto rows_it = session.find("rows");
  // A session without rows still gets the result table, with its heading only.
  const ojson rows =
      filtered_rows(rows_it != session.end() ? *rows_it : no_rows, design, in.print_wbc_rbc_plt_messages);

  std::string h;
  // A rough guess to save reallocations; embedded images can far exceed it and the string then
  // simply grows.
  h.reserve(4096 + rows.size() * 400);
  h += "<div class='vx-lis-result' style='font-family:Arial,sans-serif;color:#172033;max-width:900px;margin:auto'>";

  // Clinic header.
  h += "<table style='width:100%;border-collapse:collapse;margin-bottom:12px'><tr><td style='width:170px'>";
  if (const std::string logo = image_data_uri(pref.field(vx::pref::logo.name).unless_off()); !logo.empty())
    h += "<img src='" + logo + "' alt='Logo' style='max-width:150px;max-height:70px'>";
  h += "</td><td style='text-align:right'><h2 style='margin:0;color:" + accent + "'>";
  h += esc(pref.field(vx::pref::clinic_name.name).unless_off());
  h += "</h2><div>" + esc(pref.field(vx::pref::clinic_info.name).unless_off()) + "</div></td></tr></table>";

  // Heading.
  std::string title = pref.field(vx::pref::document_title.name).unless_off();
  if (title.empty()) title = preset_label(language, "results");
  h += "<h2 style='text-align:center;margin:14px 0'>" + esc(title) + "</h2>";

  // Patient table: the card's values win over the session's.
  ojson patient = session;
  // Laid over a copy, because the session belongs to the caller and must stay unchanged.
  lay_card_over(patient, card);
  const bool hide_empty_fields = design.value("hide_empty_patient_fields", true);
  std::string patient_rows;
  for (const auto& key : selected_patient_fields(prefs)) {
    const std::string value = ConstRecordView(patient).field(key).unless_off();
    // Trimming serves this test only; a value that is shown keeps its blanks. With the option off,
    // empty fields appear as a label beside an empty cell.
    if (hide_empty_fields && trim_view(value).empty()) continue;
    patient_rows += "<tr><td style='width:24%;padding:7px;background:#f1f5f9;font-weight:700'>";
    patient_rows += label(patient_label_key(key));
    patient_rows += "</td><td style='padding:7px'>" + esc(value) + "</td></tr>";
  }
  // The rows are gathered first so that no empty table is written when every field was skipped.
  if (!patient_rows.empty())
    h += "<table style='width:100%;border-collapse:collapse;margin-bottom:14px'>" + patient_rows + "</table>";

  // Result table.
  const std::string th =
      "<th style='border:1px solid " + accent + ";background:" + accent + ";color:white;padding:9px'>";
  h += "<table style='width:100%;border-collapse:collapse'><thead><tr>";
  for (auto key : {"parameter", "result", "unit", "reference"}) h += th + label(key) + "</th>";
  h += "</tr></thead><tbody>";
  // The first of two keys with a non-empty text.
  auto either = [](const StoredValue& first, const StoredValue& second) {
    // Emptiness is judged after unless_off, so a stored number 0 in the first key falls through to
    // the second. Text made only of blanks is not empty and wins.
    std::string v = first.unless_off();
    return v.empty() ? second.unless_off() : v;
  };
  for (const auto& row_json : rows) {
    const ConstRowView row(row_json);
    h += "<tr><td style='";
    h += kCell;
    h += ";font-weight:600'>" + esc(either(row.test_name(), row.test_code())) + "</td>";
    h += "<td style='";
    h += kCell;
    h += ";text-align:center;font-weight:800;color:";
    h += value_color(row);
    h += "'>" + esc(either(row.value(), row.result())) + "</td>";
    h += "<td style='";
    h += kCell;
    h += ";text-align:center'>" + esc(row.unit().unless_off()) + "</td>";
    h += "<td style='";
    h += kCell;
    h += ";text-align:center'>" + esc(either(row.reference_range(), row.norma())) + "</td></tr>";
  }
  h += "</tbody></table>";

  // Signature and stamp.
  std::string images;
  auto image_cell = [&](const FlagPref& show_key, const TextPref& path_key, std::string_view label_key) {
    // Tested before the path is used, so a switched-off image costs no file read.
    if (!pref_get(prefs, show_key)) return;
    const std::string uri = image_data_uri(pref.field(path_key.name).unless_off());
    if (uri.empty()) return;
    images +=
        "<td style='text-align:center;width:160px'><img src='" + uri + "' style='max-width:130px;max-height:75px'>";
    images += "<div style='font-size:11px'>" + label(label_key) + "</div></td>";
  };
  image_cell(vx::pref::show_signature, vx::pref::signature, "doctor_signature");
  image_cell(vx::pref::show_stamp, vx::pref::stamp, "clinic_stamp");
  // With neither image available the whole table is left out; with one, its cell stands alone at
  // the right.
  if (!images.empty()) h += "<table style='margin-left:auto;margin-top:18px'><tr>" + images + "</tr></table>";

  h += "</div>";
  return h;
}

}  // namespace vx
