/*
 * Prints a session's report by itself after its results go quiet, without printing the same
 * content twice. A timer armed by schedule ends in the caller's callback; print then compares the
 * session's signature with those in printed_ and in_flight_, writes the page and hands a
 * self-contained job to launch. The background worker tries the print action, then the browser,
 * and posts the outcome back, where the maps are updated. The worker itself never touches those
 * maps, and the shared gate stops it and its posted closure from using a destroyed printer.
 */
#include "reports/auto_print.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "common/json_text.hpp"
#include "common/log.hpp"
#include "common/record_views.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "reports/attachments.hpp"
#include "reports/print_actions.hpp"

namespace vx {
namespace fs = std::filesystem;

// The whole trimmed text has to match: " demo " does, "DEMO2" does not.
bool protocol_never_prints(std::string_view protocol) {
  const std::string p = unicode_upper(trim(protocol));
  return p == "DEMO" || p == "TEST" || p == "MANUAL";
}

namespace {

// Each part with its length in front, so no two different part lists give one text.
void add_part(std::string& out, std::string_view part) {
  // "WBC" becomes "3:WBC". The lists "ab","c" and "a","bc" give "2:ab1:c" and "1:a2:bc", where
  // plain joining would make both "abc".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

std::string first_set(const ConstRowView& row, std::string_view a, std::string_view b) {
  if (StoredValue v = row.field(a); v.truthy()) return v.text();
  if (StoredValue v = row.field(b); v.truthy()) return v.text();
  return {};
}

}  // namespace

// One row WBC with value 5.1 and no attachments gives "rows|3:WBC3:5.1|attachments||last|" and
// then the time stamp part. Row order counts, so the same rows in another order make a different
// signature.
std::string auto_print_signature(const ojson& session) {
  const ConstSessionView view(session);
  std::string out;
  out += "rows|";
  if (const ojson* rows = view.rows())
    for (const ojson& r : *rows) {
      if (!r.is_object()) continue;
      const ConstRowView row(r);
      add_part(out, first_set(row, "test_code", "test_name"));
      add_part(out, first_set(row, "value", "result"));
    }
  out += "|attachments|";
  if (const ojson* files = view.attachments())
    for (const ojson& f : *files) add_part(out, text_value(f));
  out += "|last|";
  add_part(out, view.last_timestamp().text());
  return out;
}

std::string auto_print_file_key(std::string_view key) {
  std::string out;
  bool in_run = false;
  for (char c : key) {
    const bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    // A kept "_" also ends a run, so "A//12" gives "A_12" but "a_/b" gives "a__b". Different keys
    // can share one result ("a/b" and "a b"), so it is no identity for a session.
    if (keep) {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  if (out.size() > 48) out.resize(48);
  return out;
}

AutoPrinter::AutoPrinter(AutoPrintServices services)
    : services_(std::move(services)), gate_(std::make_shared<Gate>()) {}

AutoPrinter::~AutoPrinter() {
  // Taking the mutex waits for a worker that is just posting its outcome; later ones find the gate
  // closed. The closures hold their own reference to the gate, so it outlives the printer.
  std::lock_guard lk(gate_->mu);
  gate_->open = false;
}

void AutoPrinter::schedule(const std::string& key, std::int64_t delay_ms, std::function<void(const std::string&)> due) {
  if (key.empty()) return;
  // A new result starts the quiet period again: the pending timer goes, one with the current
  // delay takes its place.
  jobs_.erase(key);
  auto job = std::make_unique<Debounce>(services_.scheduler, services_.clock, [this, key, due] {
    jobs_.erase(key);  // the timer forgets itself before the print step runs
    due(key);
  });
  // The timer lives on the heap, so this reference stays valid after the pointer moves into the
  // map. It is stored before it is armed, so pending and busy already count it.
  Debounce& timer = *job;
  jobs_.emplace(key, std::move(job));
  try {
    timer.restart(delay_ms);
  } catch (...) {
    jobs_.erase(key);  // no timer: the print step runs now
    due(key);
  }
}

// What the worker needs, held by value, so it reads neither the session nor the report source
// after print returns. The signature travels along to tell this print's outcome from that of a
// newer one.
struct AutoPrinter::Launch {
  std::string key;
  std::string signature;
  fs::path folder;
  fs::path report;
  std::string preview_html;
};

void AutoPrinter::print(const ReportSource& source, const std::string& key) {
  auto log = [&source](const std::string& line) {
    if (source.add_log) source.add_log(line);
  };
  try {
    const ojson* session = source.sessions.peek(key);
    if (!session) return;
    Launch job;
    job.key = key;
    job.signature = auto_print_signature(*session);
    // Both checks come before the costly report build. An exception before launch leaves both maps
    // as they were, so the same content can be tried again.
    if (auto it = printed_.find(key); it != printed_.end() && it->second == job.signature) return;
    if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == job.signature) return;
    const std::string html = source.build_html({key});
    job.folder = report_temp_folder(services_.temp_root);
    // A stamp to the microsecond, created exclusively: two patients printed in one second never
    // share a page.
    job.report = write_report_page(job.folder, std::string(kAutoPrintPrefix) + auto_print_file_key(key) + "_", html);
    job.preview_html = auto_print_preview(html);
    launch(std::move(job), source);
  } catch (const std::exception& e) {
    log(std::string("Auto print xatosi: ") + e.what());
  } catch (...) {
    log("Auto print xatosi: unknown error");
  }
}

void AutoPrinter::launch(Launch job, const ReportSource& source) {
  in_flight_[job.key] = job.signature;
  // A runner that cannot start the work leaves nothing under way.
  struct Started {
    std::unordered_map<std::string, std::string>& in_flight;
    // A copy, because job is moved into the closure before this guard is destroyed.
    std::string key;
    bool ok = false;
    ~Started() {
      if (!ok) in_flight.erase(key);
    }
  } started{in_flight_, job.key};
  // Taken out as locals so the worker need not read services_, which goes with the printer. The
  // objects themselves must outlive the background work.
  PrintAction* system_print = services_.system_print;
  UrlOpener* urls = &services_.urls;
  Scheduler* scheduler = &services_.scheduler;
  std::function<void(std::string_view)> add_log = source.add_log;
  std::shared_ptr<Gate> gate = gate_;
  services_.background.run([this, job = std::move(job), system_print, urls, scheduler, add_log, gate]() {
    bool done = false;
    // Lines are gathered here and written by the posted closure, which keeps add_log off the
    // worker's thread.
    std::vector<std::string> lines;
    if (system_print && system_print->available()) {
      std::string error;
      try {
        done = system_print->print_file(job.report.string(), &error);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (done)
        lines.push_back("Auto print yuborildi: " + job.key);
      else
        lines.push_back("Auto print system xatosi: " + (error.empty() ? std::string("unknown error") : error));
    }
    if (!done) {
      // The browser copy beside the report: the same name with "_preview".
      std::string error;
      try {
        const fs::path preview =
            write_report_page(job.folder, job.report.stem().string() + "_preview", job.preview_html, "");
        const std::string uri = file_uri(preview);
        // file_uri answers a missing page with an empty text; throwing sends that case to the same
        // fallback log line as a failed write.
        if (uri.empty()) throw std::runtime_error("the report page is missing: " + preview.string());
        done = urls->open(uri, &error);
        if (!done && error.empty()) error = "the browser could not be opened";
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!done) lines.push_back("Auto print fallback xatosi: " + error);
    }
    // Held across the post, so the destructor cannot finish between the check and the use of this.
    // The scheduler must queue the closure, not call it on the spot, since the closure locks the
    // same mutex.
    std::lock_guard lk(gate->mu);
    if (!gate->open) return;
    scheduler->post([this, key = job.key, signature = job.signature, done, lines = std::move(lines), add_log, gate] {
      {
        // Checked again because the printer may go while the closure is queued. The lock ends with
        // this block, so the rest relies on the destructor running on the same thread as posted
        // work.
        std::lock_guard lk2(gate->mu);
        if (!gate->open) return;
      }
      // A newer print of the same key may have replaced the entry; its signature then differs and
      // its entry stays.
      if (auto it = in_flight_.find(key); it != in_flight_.end() && it->second == signature) in_flight_.erase(it);
      // Only a print that went out counts: after a failure the next result tries again.
      if (done) printed_[key] = signature;
      try {
        if (add_log)
          for (const std::string& line : lines) add_log(line);
      } catch (...) {
        log_caught("automatic printing: writing its log lines");
      }
    });
  });
  started.ok = true;
}

}  // namespace vx
