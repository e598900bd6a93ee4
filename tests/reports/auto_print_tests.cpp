// Automatic printing's rules (protocols, signature, file names, the browser copy's script) and the
// printer with a hand-driven scheduler, a held background runner and fake print seams.
#include "reports/auto_print.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/manual_clock.hpp"
#include "reports/print_actions.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace vx {
namespace {
namespace fs = std::filesystem;

TEST(AutoPrintRules, ProtocolsThatNeverPrint) {
  // Blanks around the name and letter case do not count. The last entry holds the long s, U+017F,
  // whose capital is S, so plain ASCII case folding would miss it.
  for (const char* p : {"DEMO", "demo", " Demo ", "\tTEST\n", "test", "MANUAL", "Manual", "te\u017ft"})
    EXPECT_TRUE(protocol_never_prints(p)) << p;
  // The whole name has to match: a suffix or an inner blank makes another protocol, and the
  // Cyrillic letters of the last entry only look like the Latin ones.
  for (const char* p : {"", "HL7", "ASTM", "DEMO2", "DE MO", "HL7_MLLP", "ТЕСТ"})
    EXPECT_FALSE(protocol_never_prints(p)) << p;
}

TEST(AutoPrintRules, SignatureChangesWithWhatThePrintShowsOnly) {
  const ojson base = {
      {"key", "S1"},
      {"last_timestamp", "2026-01-01 10:00:00"},
      {"attachments", {"/a/graph.png"}},
      {"rows", {{{"test_code", "WBC"}, {"value", "5"}, {"unit", "u"}}, {{"test_name", "HGB"}, {"result", "130"}}}}};
  const std::string sig = auto_print_signature(base);
  struct Change {
    const char* what;
    std::function<void(ojson&)> change;
    bool differs;
  };
  const std::vector<Change> changes = {
      {"a value", [](ojson& s) { s["rows"][0]["value"] = "6"; }, true},
      {"a result used for the value", [](ojson& s) { s["rows"][1]["result"] = "131"; }, true},
      {"a new row",
       [](ojson& s) {
         s["rows"].push_back({{"test_code", "RBC"}, {"value", "4"}});
       },
       true},
      {"a new attachment", [](ojson& s) { s["attachments"].push_back("/a/second.png"); }, true},
      {"the last time stamp", [](ojson& s) { s["last_timestamp"] = "2026-01-01 10:00:01"; }, true},
      {"a code given as test_name instead",
       [](ojson& s) {
         // The code is taken from test_name when test_code is absent, so the row still shows WBC
         // and the signature must stay the same.
         s["rows"][0]["test_name"] = "WBC";
         s["rows"][0].erase("test_code");
       },
       false},
      {"a unit", [](ojson& s) { s["rows"][0]["unit"] = "x"; }, false},
      {"the patient's name", [](ojson& s) { s["patient_name"] = "Ali"; }, false},
      {"a row that is no record", [](ojson& s) { s["rows"].push_back("stray"); }, false},
      // Parts never run into each other: the code's text moving into the value is a change.
      {"text moved between code and value",
       [](ojson& s) {
         // Joined without a boundary, "WBC" with "5" and "WBC5" with "" would give the same text.
         s["rows"][0]["test_code"] = "WBC5";
         s["rows"][0]["value"] = "";
       },
       true},
  };
  for (const Change& c : changes) {
    // A fresh copy for each case keeps the changes from adding up, so a difference belongs to the
    // one change named in the message.
    ojson s = base;
    c.change(s);
    EXPECT_EQ(auto_print_signature(s) != sig, c.differs) << c.what;
  }
  EXPECT_EQ(auto_print_signature(base), sig);
  EXPECT_NE(auto_print_signature(ojson::object()), sig);
}

TEST(AutoPrintRules, FileKeysKeepOnlyPlainNameCharacters) {
  // A run of other characters becomes a single underscore, so in the third case the two Cyrillic
  // letters and the blank after them shrink to one. The limit of 48 counts the result, underscore
  // included: one plus 47 sevens. Different names can end up as the same part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"S-1.a_b", "S-1.a_b"},
      {"Иванов Иван", "_"},
      {"АБ 12 Вг", "_12_"},
      {"A/B\\C:D", "A_B_C_D"},
      {"../x", ".._x"},
      {"Ali  Valiyev", "Ali_Valiyev"},
      {std::string(60, 'k'), std::string(48, 'k')},
      {"Ж" + std::string(60, '7'), "_" + std::string(47, '7')},
  };
  for (const auto& [key, part] : cases) EXPECT_EQ(auto_print_file_key(key), part) << key;
}

TEST(AutoPrintRules, BrowserCopyPrintsItselfHalfASecondAfterLoading) {
  const std::string out = auto_print_preview("<html><HEAD><title>r</title></HEAD><body>x</body></html>");
  const std::size_t script = out.find("<script id='vexal-auto-print'>");
  ASSERT_NE(script, std::string::npos);
  // The closing head tag is matched in any case and written back in lower case, with the script in
  // front of it.
  EXPECT_LT(script, out.find("</head>"));
  EXPECT_NE(out.find("window.print(); } catch (e) {} }, 500)"), std::string::npos);
  EXPECT_EQ(out.find("</HEAD>"), std::string::npos);
  // A report without a head still gets the script, in front of everything.
  const std::string headless = auto_print_preview("<body>x</body>");
  EXPECT_EQ(headless.rfind("<script id='vexal-auto-print'>", 0), 0u);
  EXPECT_NE(headless.find("<body>x</body>"), std::string::npos);
}

// ---- the printer ----

struct Held : Background {
  // Work waits here until run_all, which lets a test act between the start of a print and the
  // moment its background part runs.
  std::vector<std::function<void()>> tasks;
  bool refuse = false;  // no thread can be started
  void run(std::function<void()> work) override {
    if (refuse) throw std::runtime_error("no thread");
    tasks.push_back(std::move(work));
  }
  void run_all() {
    // The queue is moved out first, so a task that hands in more work appends to an empty vector
    // and not to the one being walked through.
    auto now = std::move(tasks);
    tasks.clear();
    for (auto& t : now) t();
  }
};

// The key stands in the article, so the text of a written file tells whose report it is.
std::string report_of(const std::string& key) {
  return "<html><head><title>r</title></head><body><div class='toolbar'></div><article>" + key +
         "</article></body></html>";
}

struct PrinterFixture : ::testing::Test {
  ManualClock clock;
  ManualScheduler sched{clock};
  test::FakeUrlOpener urls;
  test::FakePrintAction system;
  Held work;
  TempDir tmp;
  SessionMap sessions;
  std::vector<std::string> log;
  std::vector<std::vector<std::string>> built;
  // Declared last and therefore destroyed first, while the scheduler, the opener and the sessions
  // it works with still exist.
  std::unique_ptr<AutoPrinter> printer;

  // A null print action means there is only the browser to print with.
  void make(PrintAction* system_print) {
    printer = std::make_unique<AutoPrinter>(AutoPrintServices{sched, clock, urls, work, system_print, tmp.path});
  }
  ReportSource source() {
    return ReportSource{sessions,
                        [this](const std::vector<std::string>& keys) {
                          // Recording the request shows whether a report was built at all, not
                          // just whether it was printed.
                          built.push_back(keys);
                          return report_of(keys.empty() ? "all" : keys[0]);
                        },
                        [this](std::string_view line) { log.emplace_back(line); }};
  }
  // The print step, then its background part and the outcome it posts.
  void print_now(const std::string& key) {
    printer->print(source(), key);
    work.run_all();
    // The outcome of the background part comes back through the scheduler, so what it logs and
    // what the printer remembers of it can be checked after this step.
    sched.run_due();
  }
  fs::path folder() const { return tmp.path / ("vexal-lis-" + std::to_string(::geteuid())); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With an error code, a folder that was never created gives an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder(), ec)) out.push_back(e.path().filename().string());
    // Directory order is unspecified. After sorting, a report comes before its browser copy,
    // because '.' in ".html" is less than '_' in "_preview.html".
    std::sort(out.begin(), out.end());
    return out;
  }
};

unsigned mode_of(const fs::path& p) {
  // lstat looks at the entry itself, so a link in place of the file would not pass with the mode
  // of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits together with the set-ID and sticky
  // bits.
  return st.st_mode & 07777;
}

TEST_F(PrinterFixture, QuietPeriodStartsAgainWithEveryCallAndEndsOnce) {
  make(nullptr);
  std::vector<std::string> due;
  auto on_due = [&](const std::string& k) { due.push_back(k); };
  printer->schedule("A", 2600, on_due);
  sched.advance(1000);
  printer->schedule("A", 2600, on_due);
  sched.advance(1000);
  // The clock stands at 2,000 ms here. B falls due at 2,800, and the next call moves A from 3,600
  // to 4,600, so the shorter wait ends first although A was scheduled earlier.
  printer->schedule("B", 800, on_due);
  printer->schedule("A", 2600, on_due);
  EXPECT_TRUE(printer->pending("A"));
  sched.advance(800);
  EXPECT_EQ(due, std::vector<std::string>{"B"});
  // This stops at 4,599 ms, one short of A's time, to show that the earlier calls for A left no
  // timer behind.
  sched.advance(1799);
  EXPECT_EQ(due, std::vector<std::string>{"B"});
  sched.advance(1);  // 2,600 ms after A's last call
  EXPECT_EQ(due, (std::vector<std::string>{"B", "A"}));
  EXPECT_FALSE(printer->pending("A"));
  sched.advance(60000);
  EXPECT_EQ(due.size(), 2u);
  // A shorter delay set meanwhile counts from the latest call.
  printer->schedule("A", 15000, on_due);
  sched.advance(100);
  printer->schedule("A", 800, on_due);
  // The first of the two calls asked for 15,000 ms. Firing here, 900 ms after it, shows that the
  // second call replaced the wait instead of keeping the longer one.
  sched.advance(800);
  EXPECT_EQ(due.size(), 3u);
}

TEST_F(PrinterFixture, WithoutAPrintActionTheBrowserCopyOpensAndTheReportStaysBeside) {
  make(nullptr);
  sessions.emplace("Иванов 7", ojson{{"key", "Иванов 7"}, {"last_timestamp", "t1"}});
  print_now("Иванов 7");
  EXPECT_EQ(built, std::vector<std::vector<std::string>>{{"Иванов 7"}});
  const std::vector<std::string> names = files();
  ASSERT_EQ(names.size(), 2u);
  // "vexal_auto_" + key part + "_" + date_time_microseconds.
  const std::string report = names[0], preview = names[1];
  // The Cyrillic letters and the blank shrink to one underscore, which follows the underscore of
  // the prefix, hence the two in a row.
  ASSERT_EQ(report.rfind("vexal_auto__7_", 0), 0u) << report;
  // Just the length of the time part is compared; the date in the sample is an example of its
  // shape.
  EXPECT_EQ(report.size(), std::string("vexal_auto__7_").size() + std::string("20260101_120000_123456.html").size());
  // The five characters cut off are ".html".
  EXPECT_EQ(preview, report.substr(0, report.size() - 5) + "_preview.html");
  EXPECT_EQ(read_text(folder() / report), report_of("Иванов 7"));
  EXPECT_NE(read_text(folder() / preview).find("vexal-auto-print"), std::string::npos);
  // The report shows a patient's results and lies under a temporary directory, so the folder and
  // both files are open to their owner alone.
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / report), 0600u);
  EXPECT_EQ(mode_of(folder() / preview), 0600u);
  ASSERT_EQ(urls.opened.size(), 1u);
  EXPECT_EQ(urls.opened[0], "file://" + (folder() / preview).string());
  EXPECT_TRUE(log.empty());
  // Printed: the unchanged session prints nothing and logs nothing again.
  print_now("Иванов 7");
  // The signature is compared before the report is built, so an unchanged session costs no build
  // either.
  EXPECT_EQ(built.size(), 1u);
  EXPECT_EQ(urls.opened.size(), 1u);
  EXPECT_EQ(files().size(), 2u);
  // A change prints it again, under a new name.
  sessions.find("Иванов 7")->operator[]("last_timestamp") = "t2";
  print_now("Иванов 7");
  EXPECT_EQ(urls.opened.size(), 2u);
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(PrinterFixture, TwoPatientsPrintedTogetherNeverShareAPage) {
  make(nullptr);
  // Keys that give one file-name part, printed within one second.
  for (const char* key : {"Алиев", "Каримов"}) {
    // Both names are reduced to "_" in the file name, so the rest of the name has to keep the two
    // reports apart.
    sessions.emplace(key, ojson{{"key", key}});
    printer->print(source(), key);
  }
  // Both prints were started before either was opened. A second report written over the first
  // would show the same patient twice.
  work.run_all();
  sched.run_due();
  ASSERT_EQ(urls.opened.size(), 2u);
  EXPECT_NE(urls.opened[0], urls.opened[1]);
  EXPECT_NE(read_text(urls.opened[0].substr(7)).find("Алиев"), std::string::npos);
  EXPECT_NE(read_text(urls.opened[1].substr(7)).find("Каримов"), std::string::npos);
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(PrinterFixture, ThePrintActionGoesFirstAndItsFailureFallsBackToTheBrowser) {
  make(&system);
  sessions.emplace("S1", ojson{{"key", "S1"}, {"last_timestamp", "t1"}});
  print_now("S1");
  ASSERT_EQ(system.printed.size(), 1u);
  // The print action is given the report itself, not the browser copy with its script.
  EXPECT_EQ(fs::path(system.printed[0]).filename().string().rfind("vexal_auto_S1_", 0), 0u);
  EXPECT_TRUE(urls.opened.empty());
  EXPECT_EQ(files().size(), 1u);  // no browser copy
  EXPECT_EQ(log, std::vector<std::string>{"Auto print yuborildi: S1"});

  // A failing print action: logged, then the browser copy.
  log.clear();
  // The time stamp is changed as well, since the session as it stood has been printed and would be
  // skipped.
  system.fail = true;
  sessions.find("S1")->operator[]("last_timestamp") = "t2";
  print_now("S1");
  EXPECT_EQ(urls.opened.size(), 1u);
  EXPECT_EQ(log, std::vector<std::string>{"Auto print system xatosi: printer error"});

  // Both failing: both logged, nothing remembered, so the next try prints.
  log.clear();
  urls.fail = true;
  sessions.find("S1")->operator[]("last_timestamp") = "t3";
  print_now("S1");
  EXPECT_EQ(log, (std::vector<std::string>{"Auto print system xatosi: printer error",
                                           "Auto print fallback xatosi: no browser to open the page"}));
  urls.fail = system.fail = false;
  log.clear();
  // The session is the same as in the failed try. It goes out now because a signature is kept
  // after a success and not after a failure.
  print_now("S1");
  // The first print and this one; the two failing calls in between added nothing to the list.
  EXPECT_EQ(system.printed.size(), 2u);
  EXPECT_EQ(log, std::vector<std::string>{"Auto print yuborildi: S1"});
}

TEST_F(PrinterFixture, APrintUnderWayIsNotStartedTwiceAndAGoneSessionPrintsNothing) {
  make(nullptr);
  sessions.emplace("S1", ojson{{"key", "S1"}});
  printer->print(source(), "S1");
  printer->print(source(), "S1");  // the opener has not answered yet
  EXPECT_EQ(work.tasks.size(), 1u);
  work.run_all();
  sched.run_due();
  EXPECT_EQ(urls.opened.size(), 1u);

  printer->print(source(), "nobody");
  // The key is looked up when the print starts, and a session that is no longer there ends it
  // without a task or a log line.
  EXPECT_TRUE(work.tasks.empty());
  EXPECT_TRUE(log.empty());
  // A report that cannot be built is logged; nothing is written or opened.
  sessions.emplace("S2", ojson{{"key", "S2"}});
  ReportSource failing = source();
  // The builder throws inside print itself, so the message is in the log without the background
  // work or the scheduler having run.
  failing.build_html = [](const std::vector<std::string>&) -> std::string { throw std::runtime_error("no design"); };
  printer->print(failing, "S2");
  EXPECT_EQ(log, std::vector<std::string>{"Auto print xatosi: no design"});
  EXPECT_TRUE(work.tasks.empty());
  // A print that could not be started is not under way: the next try goes out.
  work.refuse = true;
  // The exception from the runner has to clear the mark of a print under way; otherwise the retry
  // below would be taken for a second start and dropped.
  printer->print(source(), "S2");
  EXPECT_EQ(log.back(), "Auto print xatosi: no thread");
  work.refuse = false;
  print_now("S2");
  EXPECT_EQ(urls.opened.size(), 2u);
}

TEST_F(PrinterFixture, AnOutcomeArrivingAfterThePrinterIsGoneIsDropped) {
  make(nullptr);
  sessions.emplace("S1", ojson{{"key", "S1"}});
  // Advancing by 1,000 ms below passes this 800 ms wait, so a timer that outlived the printer
  // would fail the test here.
  printer->schedule("S2", 800, [](const std::string&) { FAIL() << "cancelled with the printer"; });
  printer->print(source(), "S1");
  printer.reset();
  // The held task runs without its printer. It may still open the page, but the outcome it posts
  // must not reach the destroyed object, which is why nothing is logged.
  work.run_all();  // the opener answers after the end
  sched.advance(1000);
  EXPECT_EQ(urls.opened.size(), 1u);
  EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace vx
