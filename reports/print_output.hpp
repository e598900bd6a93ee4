#pragma once
// Getting a composed report out of the program: the temporary report pages a browser opens, the
// print style and self-print scripts laid into them, and the headless Chromium conversion to PDF.
// Everything here takes the report HTML ready-made and knows nothing of sessions or windows.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform.hpp"
#include "common/records.hpp"

namespace vx {

// ---- temporary report files ----

inline constexpr std::string_view kPrintPagePrefix = "vexal_design_print_";
inline constexpr std::string_view kPdfPagePrefix = "vexal_pdf_";
inline constexpr std::string_view kPdfProfilePrefix = "vexal_pdf_profile_";
inline constexpr std::string_view kBatchPagePrefix = "vexal_batch_print_";
inline constexpr std::string_view kBatchProfilePrefix = "vexal_batch_pdf_profile_";

// The per-user folder "vexal-lis-<uid>" below `temp_root` (the system temporary folder when
// empty). Created with mode 0700; an existing one must be a real directory owned by this user and
// is narrowed to 0700. Report pages carry patient data, so no one else may list or read them.
// Throws std::runtime_error.
std::filesystem::path report_temp_folder(const std::filesystem::path& temp_root = {});

// Writes a page as UTF-8 to prefix + local time stamp ("%Y%m%d_%H%M%S_%f") + ".html" in `folder`,
// created exclusively with mode 0600; when that name is taken "_1", "_2", ... goes before
// ".html". Returns the absolute path. Throws std::runtime_error; no half page is left behind.
std::filesystem::path write_report_page(const std::filesystem::path& folder, std::string_view prefix,
                                        std::string_view html);
// The same with a given stamp (another process may have used the same one).
std::filesystem::path write_report_page(const std::filesystem::path& folder, std::string_view prefix,
                                        std::string_view html, std::string_view stamp);
// A new, uniquely named folder prefix + six random characters in `folder` (mode 0700). Throws.
std::filesystem::path make_profile_folder(const std::filesystem::path& folder, std::string_view prefix);
// Removes a file or a folder with its contents; errors are ignored.
void remove_quietly(const std::filesystem::path& path) noexcept;

// ---- page scripts ----

// `_final_print_css_fix`: the A4 print style (id 'final-print-fix') and a script that opens the
// print dialog 650 ms after the page has loaded, put before the first closing head tag (any case;
// the tag is written back in lower case), else in front of the whole text.
std::string final_print_css_fix(std::string_view html);
// `_inject_auto_print`: the batch page's print script (id 'vexal-batch-auto-print'), 650 ms after
// the load event, put before the first closing body tag (any case, written back in lower case),
// else at the end.
std::string inject_auto_print(std::string_view html);
// The automatic print's browser copy: a script (id 'vexal-auto-print') that opens the print
// dialog 500 ms after the load event, put before the first closing head tag (any case, written
// back in lower case), else in front of the whole text, so a page without a head prints as well.
std::string auto_print_preview(std::string_view html);

// ---- file names ----

// The proposed file name of one patient's PDF: patient_name, else sample_id, else "patient"; each
// run of characters other than letters and digits (any script), "_", "." and "-" made one "_";
// "_" trimmed at both ends; "patient" when nothing is left; ".pdf" appended.
std::string proposed_pdf_name(const ojson& session);
// "VEXAL_bemorlar_" + the ISO date + ".pdf".
std::string batch_pdf_name(std::string_view iso_date);

// ---- PDF conversion ----

inline constexpr std::uintmax_t kMinPdfBytes = 1000;  // a smaller file is no report

struct PdfJob {
  enum class Kind { patient, batch };
  Kind kind = Kind::patient;
  std::string browser;                // the executable
  std::filesystem::path target;       // absolute path the user chose
  std::filesystem::path source_page;  // the page to convert; removed when the job ends
  std::filesystem::path profile_dir;  // the browser's fresh profile; removed when the job ends
  std::string fallback_text;          // the failure text when the browser said nothing
  bool as_root = false;               // Chromium refuses to run as root with its sandbox
};
std::int64_t pdf_timeout_ms(PdfJob::Kind kind);   // 90 s for one patient, 120 s for a batch
std::size_t pdf_detail_limit(PdfJob::Kind kind);  // 800 / 1,000 characters of the detail text
bool running_as_root();

// The browser's arguments, the page URI last. `output` is where the browser writes the PDF.
std::vector<std::string> chromium_pdf_args(const PdfJob& job, const std::filesystem::path& output,
                                           const std::string& page_uri);

struct PdfOutcome {
  bool ok = false;
  std::string text;  // the failure text; empty on success
};
// The whole conversion, on the calling thread. The browser writes to a temporary sibling of the
// target (created exclusively), and only a run that exits 0 and leaves a regular file of at least
// 1,000 bytes there replaces the target; otherwise the target stays as it was. The source page,
// the profile folder and the sibling are removed at the end whatever happened.
PdfOutcome run_pdf_conversion(const PdfJob& job, ProcessRunner& runner);

// Where background work runs: a short-lived detached thread in the program, inline in tests.
class Background {
 public:
  virtual ~Background() = default;
  virtual void run(std::function<void()> work) = 0;
};
class ThreadBackground final : public Background {
 public:
  void run(std::function<void()> work) override;
};

// Text cut to its first `limit` characters (UTF-8 code points, never half a character).
std::string cut_characters(std::string_view text, std::size_t limit);

}  // namespace vx
