/*
 * Writes report pages into a private per-user temporary folder, adds print scripts to them,
 * proposes PDF names and has a headless browser turn a page into a PDF. A conversion needs its
 * source page on disk before run_pdf_conversion starts. The browser prints into a scratch file
 * beside the target, and only a result that passes the checks is renamed over the target. The
 * source page and the profile folder are deleted at the end whether or not it worked, so a job can
 * be run only once.
 */
#include "reports/print_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "reports/attachments.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

// Returns the exception instead of throwing it, because run_pdf_conversion needs only its text
// after a failed rename.
std::runtime_error sys_error(const std::string& what, int err) {
  return std::runtime_error(what + ": " + std::strerror(err));
}

// Loops because write() may take only part of the data. After false, errno still holds the write
// error, which write_report_page saves before closing.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Position of the first `tag` (lower-case ASCII) in `text`, compared without regard to case.
std::size_t find_tag(std::string_view text, std::string_view tag) {
  if (text.size() < tag.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + tag.size() <= text.size(); ++i) {
    // Tags passed here must begin with '<', otherwise nothing is ever found. Only ASCII letters
    // are folded, so "</HEAD>" matches "</head>" and UTF-8 bytes stay as they are.
    if (text[i] != '<') continue;
    bool same = true;
    for (std::size_t k = 0; k < tag.size() && same; ++k) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == tag[k];
    }
    if (same) return i;
  }
  return std::string_view::npos;
}

// The sheet's margins are the report's own, set by its style sheet for every sheet.
constexpr std::string_view kPrintFixBlock =
    "<style id='final-print-fix'>\n"
    "@page { size: A4 portrait; }\n"
    "html, body { -webkit-print-color-adjust: exact !important; print-color-adjust: exact !important; }\n"
    "@media print {\n"
    "  .toolbar { display: none !important; }\n"
    "  body { background: #ffffff !important; margin: 0 !important; }\n"
    "}\n"
    "</style>\n"
    "<script>\n"
    "(function () {\n"
    "  function openPrint() {\n"
    "    setTimeout(function () { try { window.focus(); window.print(); } catch (e) {} }, 650);\n"
    "  }\n"
    "  if (document.readyState === 'complete') { openPrint(); } else { window.addEventListener('load', openPrint); }\n"
    "})();\n"
    "</script>\n";

constexpr std::string_view kBatchPrintScript =
    "<script id='vexal-batch-auto-print'>\n"
    "window.addEventListener('load', function () {\n"
    "  setTimeout(function () { try { window.focus(); window.print(); } catch (e) {} }, 650);\n"
    "});\n"
    "</script>\n";

// Goes into the head, so the listener is registered before the load event fires.
constexpr std::string_view kAutoPreviewScript =
    "<script id='vexal-auto-print'>\n"
    "window.addEventListener('load', function () {\n"
    "  setTimeout(function () { try { window.focus(); window.print(); } catch (e) {} }, 500);\n"
    "});\n"
    "</script>\n";

bool is_name_char(utf8proc_int32_t cp) {
  return cp == '_' || cp == '.' || cp == '-' || is_unicode_letter(cp) || is_unicode_number(cp);
}

// The permission bits a new file at `target` would get: the old file's, else 0666 less the umask.
mode_t target_mode(const fs::path& target) {
  // The scratch file is created with mode 0600 and rename keeps a file's mode, so without this the
  // finished PDF would lose the old file's permissions.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = 022;
  // umask() can only report the mask by changing it for the whole process, which would affect
  // files other threads create meanwhile. If no Umask line can be read, 022 stands.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      // The value is octal and follows the six characters of "Umask:". A mask of 0022 gives 0666 &
      // ~022 = 0644.
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

std::string timeout_text(PdfJob::Kind kind) {
  return "The browser did not finish the PDF within " + std::to_string(pdf_timeout_ms(kind) / 1000) +
         " seconds and was stopped.";
}

}  // namespace

// ---- temporary report files ----

fs::path report_temp_folder(const fs::path& temp_root) {
  std::error_code ec;
  fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  if (root.empty()) throw std::runtime_error("no temporary folder: " + ec.message());
  const uid_t uid = ::geteuid();
  fs::path dir = fs::absolute(root, ec) / ("vexal-lis-" + std::to_string(uid));
  // An existing entry is accepted here because the folder is reused between calls; the checks
  // below decide whether it may be used. The root itself must already exist, as mkdir creates one
  // level only.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw sys_error("cannot create " + dir.string(), errno);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link with this name fails the folder check
  // instead of being followed.
  if (::lstat(dir.c_str(), &st) != 0) throw sys_error("cannot read " + dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir.string() + " is not a folder");
  if (st.st_uid != uid) throw std::runtime_error(dir.string() + " belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    throw sys_error("cannot protect " + dir.string(), errno);
  return dir;
}

fs::path write_report_page(const fs::path& folder, std::string_view prefix, std::string_view html) {
  return write_report_page(folder, prefix, html, compact_ts());
}

// A taken name gets a counter: stem.html, then stem_1.html, up to stem_999.html, after which the
// call throws.
fs::path write_report_page(const fs::path& folder, std::string_view prefix, std::string_view html,
                           std::string_view stamp) {
  const std::string stem = std::string(prefix) + std::string(stamp);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path path = folder / (attempt == 0 ? stem + ".html" : stem + "_" + std::to_string(attempt) + ".html");
    // O_EXCL makes the existence test and the creation one step, so two writers with the same
    // stamp cannot open the same page.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw sys_error("cannot create " + path.string(), errno);
    }
    const bool ok = write_all(fd, html);
    // Saved now because close() may overwrite errno.
    const int write_errno = errno;
    // close() comes first in the condition so the descriptor is released even after a failed
    // write. Its own failure counts too, since a delayed write error can surface there.
    if (::close(fd) != 0 || !ok) {
      ::unlink(path.c_str());
      throw sys_error("cannot write " + path.string(), ok ? errno : write_errno);
    }
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
  }
  throw std::runtime_error("no free name for a report page in " + folder.string());
}

fs::path make_profile_folder(const fs::path& folder, std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (folder / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw sys_error("cannot create a browser profile folder", errno);
  return fs::path(tmpl);
}

void remove_quietly(const fs::path& path) noexcept {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

// ---- page scripts ----

namespace {

// `block` before the first `tag` (matched in any case, written back as `tag`); a page without the
// tag gets the block at its start (`at_start`) or its end.
std::string insert_before_tag(std::string_view html, std::string_view tag, std::string_view block, bool at_start) {
  std::size_t at = find_tag(html, tag);
  std::string out;
  out.reserve(html.size() + block.size() + 8);
  if (at == std::string_view::npos) {
    if (at_start) out.append(block);
    out.append(html);
    if (!at_start) out.append(block);
    return out;
  }
  // With block B, "<p></BODY>" becomes "<p>B</body>".
  out.append(html.substr(0, at));
  out.append(block);
  out.append(tag);
  out.append(html.substr(at + tag.size()));
  return out;
}

}  // namespace

// This block opens the print dialog itself, so a page also passed through inject_auto_print would
// ask to print twice.
std::string final_print_css_fix(std::string_view html) {
  return insert_before_tag(html, "</head>", kPrintFixBlock, true);
}

std::string inject_auto_print(std::string_view html) {
  return insert_before_tag(html, "</body>", kBatchPrintScript, false);
}

std::string auto_print_preview(std::string_view html) {
  return insert_before_tag(html, "</head>", kAutoPreviewScript, true);
}

// ---- file names ----

std::string proposed_pdf_name(const ojson& session) {
  const ConstSessionView view(session);
  std::string base = view.patient_name().unless_false_or_zero_strict();
  if (base.empty()) base = view.sample_id().unless_false_or_zero_strict();
  if (base.empty()) base = "patient";
  std::string safe;
  // True while the last character was replaced, so a run of replaced characters yields one
  // underscore: "Ali  Vali/2" becomes "Ali_Vali_2.pdf".
  bool in_run = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(base.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(base.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) n = 1, cp = -1;  // a stray byte counts as a character to replace
    // Underscores already in the name are kept and end a run, so several can still stand together.
    if (cp >= 0 && is_name_char(cp)) {
      safe.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      in_run = false;
    } else if (!in_run) {
      safe.push_back('_');
      in_run = true;
    }
    p += n;
    left -= n;
  }
  std::size_t b = safe.find_first_not_of('_');
  std::size_t e = safe.find_last_not_of('_');
  // "(Ali)" is "_Ali_" here and becomes "Ali". A name of nothing but replaced characters has no
  // other character left, so it turns empty and "patient" is used.
  safe = b == std::string::npos ? std::string() : safe.substr(b, e - b + 1);
  if (safe.empty()) safe = "patient";
  return safe + ".pdf";
}

// The date is inserted unchanged, so the caller must pass text that fits in a file name.
std::string batch_pdf_name(std::string_view iso_date) { return "VEXAL_bemorlar_" + std::string(iso_date) + ".pdf"; }

// ---- PDF conversion ----

std::int64_t pdf_timeout_ms(PdfJob::Kind kind) { return kind == PdfJob::Kind::batch ? 120000 : 90000; }
std::size_t pdf_detail_limit(PdfJob::Kind kind) { return kind == PdfJob::Kind::batch ? 1000 : 800; }
bool running_as_root() { return ::geteuid() == 0; }

std::vector<std::string> chromium_pdf_args(const PdfJob& job, const fs::path& output, const std::string& page_uri) {
  std::vector<std::string> args;
  if (job.kind == PdfJob::Kind::patient)
    args = {"--headless", "--disable-gpu", "--disable-dev-shm-usage", "--allow-file-access-from-files"};
  else
    args = {"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check"};
  args.push_back("--user-data-dir=" + job.profile_dir.string());
  args.push_back("--print-to-pdf-no-header");
  // Current Chromium reads only the newer switch; this machine has no network to wait for.
  for (const char* extra : {"--no-pdf-header-footer", "--disable-background-networking", "--disable-component-update",
                            "--disable-sync", "--no-first-run"}) {
    // The batch list already holds "--no-first-run", so that switch is added only for a patient
    // job.
    if (std::find(args.begin(), args.end(), extra) == args.end()) args.push_back(extra);
  }
  // Chromium refuses to start as root while its sandbox is on.
  if (job.as_root) args.push_back("--no-sandbox");
  args.push_back("--print-to-pdf=" + output.string());
  args.push_back(page_uri);
  return args;
}

std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xD0 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // stray byte counts as one character.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Keeps a sequence broken off at the end from running past the text.
    i += std::min(len, text.size() - i);
    ++count;
  }
  return std::string(text.substr(0, i));
}

// Standard exceptions become a failed outcome with their message, so callers check ok rather than
// catch.
PdfOutcome run_pdf_conversion(const PdfJob& job, ProcessRunner& runner) {
  PdfOutcome outcome;
  fs::path scratch;
  try {
    const std::string uri = file_uri(job.source_page);
    if (uri.empty()) throw std::runtime_error("the report page is missing: " + job.source_page.string());

    // The browser writes next to the target; a failed run never touches what is there.
    const fs::path dir = job.target.parent_path().empty() ? fs::path(".") : job.target.parent_path();
    // The scratch file shares the target's folder because rename cannot cross file systems.
    std::string tmpl = (dir / ("." + job.target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) throw sys_error("cannot write in " + dir.string(), errno);
    // Set only once the file exists, so the cleanup never acts on the unfilled template.
    scratch = tmpl;
    ::fchmod(fd, target_mode(job.target));
    ::close(fd);

    ProcessRequest req;
    req.program = job.browser;
    req.args = chromium_pdf_args(job, scratch, uri);
    req.timeout_ms = pdf_timeout_ms(job.kind);
    ProcessResult r = runner.run(req);

    if (!r.started) {
      outcome.text = r.error.empty() ? job.fallback_text : r.error;
    } else if (r.timed_out) {
      outcome.text = timeout_text(job.kind);
    } else {
      std::error_code ec;
      const bool is_file = fs::is_regular_file(scratch, ec);
      const std::uintmax_t size = is_file ? fs::file_size(scratch, ec) : 0;
      // mkostemp has already created an empty file, so its existence proves nothing. The minimum
      // size catches a browser that exits with 0 without writing a document.
      if (r.exited && r.exit_code == 0 && is_file && !ec && size >= kMinPdfBytes) {
        if (::rename(scratch.c_str(), job.target.c_str()) == 0) {
          // The scratch name is gone after the rename; an empty path makes the cleanup below skip
          // it.
          scratch.clear();
          outcome.ok = true;
        } else {
          outcome.text = sys_error("cannot save " + job.target.string(), errno).what();
        }
      } else {
        std::string err = trim(safe_decode(r.err));
        std::string out = trim(safe_decode(r.out));
        // Error output wins over normal output, and the fallback text serves when both are blank.
        std::string detail = !err.empty() ? err : !out.empty() ? out : trim(job.fallback_text);
        outcome.text = cut_characters(detail, pdf_detail_limit(job.kind));
      }
    }
  } catch (const std::exception& e) {
    outcome.ok = false;
    outcome.text = e.what();
  }
  if (!outcome.ok && outcome.text.empty()) outcome.text = job.fallback_text;
  // Cleanup waits until here because the browser needs the page and the profile while it runs.
  remove_quietly(scratch);
  remove_quietly(job.source_page);
  remove_quietly(job.profile_dir);
  return outcome;
}

// The thread is detached and cannot be waited for, so the work must own or outlive everything it
// uses. Exceptions are logged here because one escaping the thread would end the process.
void ThreadBackground::run(std::function<void()> work) {
  std::thread([w = std::move(work)]() noexcept {
    try {
      w();
    } catch (const std::exception& e) {
      log_error(std::string("background task failed: ") + e.what());
    } catch (...) {
      log_error("background task failed");
    }
  }).detach();
}

}  // namespace vx
