#pragma once
// Automatic printing: a session prints by itself once its results have stopped arriving for the
// quiet period, and a session unchanged since its last automatic print is not printed again.
//
// Threads: the timers, the report build and the report file belong to the window thread. The
// operating system's print action and the browser start run on `Background` (either may stay in
// the foreground for seconds) and hand their outcome back through `Scheduler::post`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/debounce.hpp"
#include "common/platform.hpp"
#include "common/records.hpp"
#include "reports/print_output.hpp"

namespace vx {

struct ReportSource;

inline constexpr std::string_view kAutoPrintPrefix = "vexal_auto_";

// DEMO, TEST and MANUAL results (trimmed, any case) never print.
bool protocol_never_prints(std::string_view protocol);

// What a print of the session shows that can change: each record row's code (test_code, else
// test_name) and value (value, else result), each attachment, and the last time stamp. Two
// sessions with equal signatures print the same report rows.
std::string auto_print_signature(const ojson& session);

// The key as a file-name part: each run of characters other than ASCII letters, digits, "_", "."
// and "-" made one "_", cut to 48 characters.
std::string auto_print_file_key(std::string_view key);

struct AutoPrintServices {
  Scheduler& scheduler;
  const Clock& clock;
  UrlOpener& urls;
  Background& background;
  PrintAction* system_print = nullptr;   // none: the system has no print action for the pages
  std::filesystem::path temp_root = {};  // empty: the system temporary folder
};

class AutoPrinter {
 public:
  explicit AutoPrinter(AutoPrintServices services);
  // Pending timers are cancelled; a print under way reports nothing after this.
  ~AutoPrinter();
  AutoPrinter(const AutoPrinter&) = delete;
  AutoPrinter& operator=(const AutoPrinter&) = delete;

  // (Re)arms the session's quiet period: `due` runs with the key `delay_ms` after the last call
  // for it, or at once when no timer can be armed.
  void schedule(const std::string& key, std::int64_t delay_ms, std::function<void(const std::string&)> due);
  bool pending(const std::string& key) const { return jobs_.count(key) != 0; }
  // A timer or a print under way wants the session.
  bool busy(const std::string& key) const { return jobs_.count(key) != 0 || in_flight_.count(key) != 0; }
  // The session left memory: its timer and the memory of its last print go.
  void forget(const std::string& key) {
    jobs_.erase(key);
    printed_.erase(key);
  }
  std::size_t remembered() const { return jobs_.size() + printed_.size(); }

  // Prints the session unless it is gone or its signature is the one printed last (or being
  // printed now). The report is written as "vexal_auto_<key>_<stamp>.html"; the print action gets
  // it, and where there is none or it fails, a copy that prints itself 500 ms after loading
  // ("..._preview.html") opens in the browser. Only a print that went out remembers the
  // signature. Failures are log lines through the source's add_log; nothing is thrown.
  void print(const ReportSource& source, const std::string& key);

 private:
  struct Gate {
    std::mutex mu;
    bool open = true;
  };
  struct Launch;
  void launch(Launch job, const ReportSource& source);

  AutoPrintServices services_;
  std::unordered_map<std::string, std::unique_ptr<Debounce>> jobs_;  // the pending timer of each session
  std::unordered_map<std::string, std::string> printed_;             // the signature at the last print that went out
  std::unordered_map<std::string, std::string> in_flight_;           // the signature of a print under way
  std::shared_ptr<Gate> gate_;
};

}  // namespace vx
