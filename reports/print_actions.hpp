#pragma once
// The print and PDF operations the windows call: the print launch of the designed report, one
// patient's print and PDF, and the batch print and batch PDF of checked patients. The window
// supplies the report builder, the save dialog and the owner of the messages; the browser, the
// converter and the message boxes come through the platform seams, so every outcome runs and is
// tested without a display.
//
// Threads: every operation runs on the window thread. The opener of a print page and a PDF
// conversion run on `Background` with copies of what they need and hand their outcome back
// through `Scheduler::post`.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "common/platform.hpp"
#include "reports/auto_print.hpp"
#include "reports/print_output.hpp"
#include "common/sessions.hpp"

namespace vx {

// What the save-file dialog is asked to show.
struct SaveFileRequest {
  std::string title;
  std::string default_suffix = ".pdf";
  std::string proposed_name;
  std::string filter_name = "PDF";
  std::string filter_pattern = "*.pdf";
};
// The dialog of the window that started the export; nullopt (or an empty path) when cancelled.
using SaveFileDialog = std::function<std::optional<std::filesystem::path>(const SaveFileRequest&)>;

struct PrintServices {
  MessageSink& messages;  // the main window's boxes: used when no owner is given or it has gone
  UrlOpener& urls;
  BrowserLocator& browsers;  // `_find_browser`
  ProcessRunner& runner;
  Scheduler& scheduler;  // a conversion's outcome comes back through post()
  Background& background;
  const Clock& clock;                    // today's date in the batch PDF name
  std::filesystem::path temp_root = {};  // empty: the system temporary folder
  bool as_root = running_as_root();
  PrintAction* system_print = nullptr;  // automatic printing's print of a file; none: not available
};

// What the operations read of the application, on the window thread.
struct ReportSource {
  const SessionMap& sessions;
  // `build_print_html`: the report of these session keys, every session for an empty list.
  std::function<std::string(const std::vector<std::string>&)> build_html;
  std::function<void(std::string_view)> add_log = {};  // may be empty
  Lang lang = Lang::uz;
};

// The window that owns the messages of an action (a patient card, the registry, the batch print
// center, the dashboard). A conversion's outcome goes to it while it still exists, else to the
// main window's sink.
using MessageOwner = std::shared_ptr<MessageSink>;

// `unique keys`: each key once, in first-seen order, only keys that have a session.
std::vector<std::string> unique_session_keys(const SessionMap& sessions, const std::vector<std::string>& keys);

// The Uzbek texts of the print launch.
inline constexpr std::string_view kPrintTitle = "Print";
inline constexpr std::string_view kPrintErrorTitle = "Print xato";
inline constexpr std::string_view kSelectOneFirst = "Avval jadvaldan bitta bemorni tanlang.";
inline constexpr std::string_view kNoResultsYet = "Hali natija kelmagan.";
inline constexpr std::string_view kPrintPageOpened = "Dizayn bo‘yicha print sahifa ochildi: ";
inline constexpr std::string_view kPdfNotCreated = "PDF yaratilmadi";

class PrintActions {
 public:
  explicit PrintActions(PrintServices services);
  // Openers and conversions still running report nothing after this.
  ~PrintActions();
  PrintActions(const PrintActions&) = delete;
  PrintActions& operator=(const PrintActions&) = delete;

  // `print_results`: with a selection (`selected_only`), the keys of the rows selected in the
  // classic result list; without one, every session. Writes the self-printing page and opens it
  // in the default browser. Returns the page's path once it is written and handed to the opener;
  // an opener's failure is shown when it comes back.
  std::optional<std::filesystem::path> print_results(const ReportSource& source,
                                                     const std::optional<std::vector<std::string>>& selection,
                                                     const MessageOwner& owner = {});
  // `print_patient`: the report of this session key alone, whatever else the classic list has
  // selected. The window still makes the key the list's only selection (`_select_main_tree`),
  // which the copy shortcut reads later.
  std::optional<std::filesystem::path> print_patient(const ReportSource& source, const std::string& key,
                                                     const MessageOwner& owner = {});
  // `export_pdf`: one patient's report as a PDF at a path the user chooses. True once the
  // conversion has started; its outcome is shown later.
  bool export_pdf(const ReportSource& source, const std::string& key, const SaveFileDialog& ask,
                  const MessageOwner& owner = {});
  // `print_checked`: the checked patients as one self-printing page; true once it is handed to
  // the opener.
  bool print_checked(const ReportSource& source, const std::vector<std::string>& keys, const MessageOwner& owner = {});
  // `export_checked_pdf`: the checked patients as one PDF; true once the conversion has started.
  // A single patient goes the way of `export_pdf` (its own proposed name and messages).
  bool export_checked_pdf(const ReportSource& source, const std::vector<std::string>& keys, const SaveFileDialog& ask,
                          const MessageOwner& owner = {});

  // `_write_print_html`: the report of exactly these keys, with the batch print script when
  // `print_script` is on, written as a new batch print page; returns its path. Throws.
  std::filesystem::path write_print_html(const ReportSource& source, const std::vector<std::string>& keys,
                                         bool print_script = true);

  // Conversions started whose outcome has not been shown yet.
  int running_exports() const { return gate_->running.load(); }

  // Automatic printing, over the same browser, background runner and temporary folder.
  AutoPrinter& auto_printer() { return auto_printer_; }

 private:
  struct Gate {
    std::mutex mu;
    bool open = true;
    std::atomic<int> running{0};
  };
  MessageSink& sink(const MessageOwner& owner) const { return owner ? *owner : services_.messages; }
  std::filesystem::path temp_folder() const;
  void start_conversion(PdfJob job, std::string title, std::string ok_text, const MessageOwner& owner);
  // Opens the page's URI on `Background`; a failure comes back as an error box titled `title`,
  // a success runs `on_opened` (the log line), both on the window thread.
  void start_open(std::string uri, std::string title, std::function<void()> on_opened, const MessageOwner& owner);

  PrintServices services_;
  std::shared_ptr<Gate> gate_;
  AutoPrinter auto_printer_;
};

}  // namespace vx
