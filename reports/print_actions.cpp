/*
 * Checks each print or PDF request, builds the report through the caller's source, writes it as a
 * page in the temporary folder and hands the slow rest to a background task. Prints end in
 * start_open, PDF exports in start_conversion. Both tasks return their outcome through
 * Scheduler::post, and the shared Gate decides whether it may still be shown once the PrintActions
 * object is gone. An empty key list means every session to the report builder, so an operation on
 * chosen patients has to stop on an empty list itself.
 */
#include "reports/print_actions.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <unordered_set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "reports/attachments.hpp"
#include "common/dates.hpp"

namespace vx {
namespace fs = std::filesystem;

namespace {

std::string pw(Lang lang, std::string_view key) { return tr(CatalogId::patient_workspace, lang, key); }

std::string today_iso(const Clock& clock) {
  using namespace std::chrono;
  const double seconds = duration<double>(clock.wall_now().time_since_epoch()).count();
  return local_from_epoch(seconds).iso_date();
}

// The URI of a written page; throws when the page is not there.
std::string page_uri(const fs::path& page) {
  const std::string uri = file_uri(page);
  if (uri.empty()) throw std::runtime_error("the report page is missing: " + page.string());
  return uri;
}

// A missing dialog, a cancelled one and an empty path all come back as nullopt, which the exports
// treat as a silent cancel. A relative path is made absolute against the working directory of this
// moment, because the conversion uses it later; if that fails, the path stays as chosen.
std::optional<fs::path> ask_target(const SaveFileDialog& ask, const SaveFileRequest& request) {
  if (!ask) return std::nullopt;
  std::optional<fs::path> chosen = ask(request);
  if (!chosen || chosen->empty()) return std::nullopt;
  std::error_code ec;
  fs::path abs = fs::absolute(*chosen, ec);
  return ec ? *chosen : abs;
}

}  // namespace

// Keys B, A, B, X with sessions for A and B give B, A: the second B fails the insert and X has no
// session.
std::vector<std::string> unique_session_keys(const SessionMap& sessions, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const std::string& key : keys) {
    if (!seen.insert(key).second) continue;
    if (sessions.contains(key)) out.push_back(key);
  }
  return out;
}

// services_ is declared before auto_printer_ and so is filled first; the automatic printer has to
// be built from services_, as the parameter has been moved from by then.
PrintActions::PrintActions(PrintServices services)
    : services_(std::move(services)),
      gate_(std::make_shared<Gate>()),
      auto_printer_(AutoPrintServices{services_.scheduler, services_.clock, services_.urls, services_.background,
                                      services_.system_print, services_.temp_root}) {}

// Taking the mutex waits for a task that is just posting its outcome. After that, tasks and
// callbacks already queued find the gate closed and return without touching the scheduler or the
// message sinks; the gate itself lives on in the shared pointers they hold.
PrintActions::~PrintActions() {
  std::lock_guard lk(gate_->mu);
  gate_->open = false;
}

fs::path PrintActions::temp_folder() const { return report_temp_folder(services_.temp_root); }

// ---- print launch ----

std::optional<fs::path> PrintActions::print_results(const ReportSource& source,
                                                    const std::optional<std::vector<std::string>>& selection,
                                                    const MessageOwner& owner) {
  MessageSink& box = sink(owner);
  // An empty selection stops here, because it would reach the builder as an empty list and print
  // every session. When no selection is given at all, that same empty list is what is wanted.
  if (selection && selection->empty()) {
    box.info(std::string(kPrintTitle), std::string(kSelectOneFirst));
    return std::nullopt;
  }
  if (source.sessions.empty()) {
    box.info(std::string(kPrintTitle), std::string(kNoResultsYet));
    return std::nullopt;
  }
  fs::path page;
  try {
    const std::string html = source.build_html(selection ? *selection : std::vector<std::string>{});
    page = write_report_page(temp_folder(), kPrintPagePrefix, final_print_css_fix(html));
  } catch (const std::exception& e) {
    box.error(std::string(kPrintErrorTitle), e.what());
    return std::nullopt;
  }
  try {
    // The log function and its finished line are copied into the callback, since it runs later,
    // when the caller's source may no longer exist.
    std::function<void()> opened;
    if (source.add_log)
      opened = [log = source.add_log, line = std::string(kPrintPageOpened) + page.string()] { log(line); };
    start_open(page_uri(page), std::string(kPrintErrorTitle), std::move(opened), owner);
  } catch (const std::exception& e) {
    box.error(std::string(kPrintErrorTitle), e.what());
    return std::nullopt;
  }
  return page;
}

std::optional<fs::path> PrintActions::print_patient(const ReportSource& source, const std::string& key,
                                                    const MessageOwner& owner) {
  // Only this patient: an earlier selection of the classic list never leaks into the print.
  std::vector<std::string> selection;
  // A key without a session leaves the list empty but present, so print_results shows its
  // select-a-patient message instead of printing everyone.
  if (source.sessions.contains(key)) selection.push_back(key);
  return print_results(source, selection, owner);
}

// ---- single-patient PDF ----

bool PrintActions::export_pdf(const ReportSource& source, const std::string& key, const SaveFileDialog& ask,
                              const MessageOwner& owner) {
  MessageSink& box = sink(owner);
  const std::string title = pw(source.lang, "pdf");
  const ojson* session = source.sessions.peek(key);
  if (!session) {
    box.info(title, pw(source.lang, "no_patient"));
    return false;
  }
  SaveFileRequest request;
  request.title = title;
  request.proposed_name = proposed_pdf_name(*session);
  // The path is asked for before the browser is looked up, so a cancel ends quietly even where no
  // browser is found.
  std::optional<fs::path> target = ask_target(ask, request);
  if (!target) return false;

  std::optional<std::string> browser = services_.browsers.find_browser();
  if (!browser) {
    box.error(title, pw(source.lang, "pdf_browser"));
    return false;
  }
  PdfJob job;
  job.kind = PdfJob::Kind::patient;
  job.browser = *browser;
  job.target = *target;
  job.fallback_text = std::string(kPdfNotCreated);
  job.as_root = services_.as_root;
  try {
    const fs::path folder = temp_folder();
    job.source_page = write_report_page(folder, kPdfPagePrefix, source.build_html({key}));
    job.profile_dir = make_profile_folder(folder, kPdfProfilePrefix);
  } catch (const std::exception& e) {
    // If making the profile folder throws, the page is already on disk and is removed here; if
    // writing the page threw, source_page was never set.
    remove_quietly(job.source_page);
    box.error(title, e.what());
    return false;
  }
  start_conversion(std::move(job), title, pw(source.lang, "pdf_ok"), owner);
  return true;
}

// ---- batch ----

fs::path PrintActions::write_print_html(const ReportSource& source, const std::vector<std::string>& keys,
                                        bool print_script) {
  // The keys go to the builder as given, so callers pass a non-empty list unless they want every
  // session. The script is for pages that open in the browser; the PDF export passes false.
  std::string html = source.build_html(keys);
  if (print_script) html = inject_auto_print(html);
  return write_report_page(temp_folder(), kBatchPagePrefix, html);
}

bool PrintActions::print_checked(const ReportSource& source, const std::vector<std::string>& keys,
                                 const MessageOwner& owner) {
  MessageSink& box = sink(owner);
  const std::string title = tr(CatalogId::batch_print, source.lang, "batch_print");
  const std::vector<std::string> unique = unique_session_keys(source.sessions, keys);
  // Checked keys whose sessions have gone count as nothing checked. Going on with an empty list
  // would print every session.
  if (unique.empty()) {
    box.info(title, tr(CatalogId::batch_print, source.lang, "nothing_checked"));
    return false;
  }
  try {
    const fs::path page = write_print_html(source, unique, true);
    std::function<void()> opened;
    if (source.add_log)
      opened = [log = source.add_log,
                line = "Batch print: " + std::to_string(unique.size()) + " bemor, " + page.string()] { log(line); };
    start_open(page_uri(page), title, std::move(opened), owner);
  } catch (const std::exception& e) {
    box.error(title, e.what());
    return false;
  }
  return true;
}

bool PrintActions::export_checked_pdf(const ReportSource& source, const std::vector<std::string>& keys,
                                      const SaveFileDialog& ask, const MessageOwner& owner) {
  MessageSink& box = sink(owner);
  const std::vector<std::string> unique = unique_session_keys(source.sessions, keys);
  if (unique.empty()) {
    box.info(tr(CatalogId::batch_print, source.lang, "batch_print"),
             tr(CatalogId::batch_print, source.lang, "nothing_checked"));
    return false;
  }
  // One patient is that patient's own PDF: a file named after them, not one dated name that the
  // next patient's save would overwrite.
  if (unique.size() == 1) return export_pdf(source, unique.front(), ask, owner);
  const std::string title = tr(CatalogId::batch_print, source.lang, "pdf_checked");
  SaveFileRequest request;
  request.title = title;
  request.proposed_name = batch_pdf_name(today_iso(services_.clock));
  std::optional<fs::path> target = ask_target(ask, request);
  if (!target) return false;

  std::optional<std::string> browser = services_.browsers.find_browser();
  if (!browser) {
    box.error(title, tr(CatalogId::batch_print, source.lang, "pdf_browser"));
    return false;
  }
  PdfJob job;
  job.kind = PdfJob::Kind::batch;
  job.browser = *browser;
  job.target = *target;
  job.fallback_text = tr(CatalogId::batch_print, source.lang, "pdf_failed");  // the language at the start
  job.as_root = services_.as_root;
  try {
    job.source_page = write_print_html(source, unique, false);
    job.profile_dir = make_profile_folder(temp_folder(), kBatchProfilePrefix);
  } catch (const std::exception& e) {
    remove_quietly(job.source_page);
    box.error(title, e.what());
    return false;
  }
  start_conversion(std::move(job), title, tr(CatalogId::batch_print, source.lang, "pdf_saved"), owner);
  return true;
}

// ---- the opener thread ----

// xdg-open may stay in the foreground while it starts the browser, so it never runs on the
// window thread; each page gets an opener of its own, none waits behind another.
void PrintActions::start_open(std::string uri, std::string title, std::function<void()> on_opened,
                              const MessageOwner& owner) {
  // The task holds the window weakly, so a slow opener does not keep a closed window alive.
  std::weak_ptr<MessageSink> owner_ref = owner;
  // Plain pointers to the services are captured instead of this, because the task may outlast
  // PrintActions; the opener service itself has to live until the task ends.
  UrlOpener* urls = &services_.urls;
  Scheduler* scheduler = &services_.scheduler;
  MessageSink* main_sink = &services_.messages;
  std::shared_ptr<Gate> gate = gate_;
  services_.background.run([uri = std::move(uri), title = std::move(title), on_opened = std::move(on_opened), owner_ref,
                            urls, scheduler, main_sink, gate]() {
    std::string error;
    bool ok = false;
    try {
      ok = urls->open(uri, &error);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!ok && error.empty()) error = "the browser could not be opened";
    // The lock is held across the check and the post, so the destructor cannot finish in between.
    // post() has to queue the callback and not run it in place, since the callback locks this same
    // non-recursive mutex.
    std::lock_guard lk(gate->mu);
    if (!gate->open) return;
    scheduler->post([ok, error = std::move(error), title, on_opened, owner_ref, main_sink, gate]() {
      {
        // Checked again, because the object may have gone while the callback was queued. The lock
        // ends with this block: a log function or message box that leads to the destructor would
        // otherwise wait for a lock its own thread holds.
        std::lock_guard lk2(gate->mu);
        if (!gate->open) return;
      }
      if (ok) {
        try {
          if (on_opened) on_opened();
        } catch (...) {  // the log line is a courtesy; the page is open
          log_caught("print page: writing its log line");
        }
        return;
      }
      // Locking keeps the window alive while its box is shown. No owner at the start and a window
      // closed since both give null, and so the main sink.
      std::shared_ptr<MessageSink> window = owner_ref.lock();
      MessageSink& box = window ? *window : *main_sink;
      box.error(title, error);
    });
  });
}

// ---- the conversion thread ----

void PrintActions::start_conversion(PdfJob job, std::string title, std::string ok_text, const MessageOwner& owner) {
  // Counted before the task starts, so running_exports() includes the conversion at once; the
  // posted callback takes it down again.
  ++gate_->running;
  std::weak_ptr<MessageSink> owner_ref = owner;
  ProcessRunner* runner = &services_.runner;
  Scheduler* scheduler = &services_.scheduler;
  MessageSink* main_sink = &services_.messages;
  std::shared_ptr<Gate> gate = gate_;
  services_.background.run([job = std::move(job), title = std::move(title), ok_text = std::move(ok_text), owner_ref,
                            runner, scheduler, main_sink, gate]() {
    PdfOutcome outcome;
    try {
      outcome = run_pdf_conversion(job, *runner);
    } catch (const std::exception& e) {
      outcome.text = e.what();
    }
    std::lock_guard lk(gate->mu);
    if (!gate->open) return;
    scheduler->post(
        [outcome = std::move(outcome), target = job.target.string(), title, ok_text, owner_ref, main_sink, gate]() {
          {
            std::lock_guard lk2(gate->mu);
            if (!gate->open) return;
          }
          // The count drops before the box opens, so code that runs while the box is shown no
          // longer sees this conversion as running.
          --gate->running;
          std::shared_ptr<MessageSink> window = owner_ref.lock();
          MessageSink& box = window ? *window : *main_sink;
          if (outcome.ok)
            box.info(title, ok_text + ":\n" + target);
          else
            box.error(title, outcome.text);
        });
  });
}

}  // namespace vx
