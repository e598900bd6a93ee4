// The print and PDF operations with fake platform seams.
#include "reports/print_actions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "common/manual_clock.hpp"
#include "fakes.hpp"
#include "test_support.hpp"
#include "tz_guard.hpp"

namespace vx {
namespace {
namespace fs = std::filesystem;

// Runs the work on the calling thread before run() returns. A conversion or an opener call is
// therefore finished when the tested method comes back, and what remains is the outcome posted to
// the scheduler, which a test releases with run_due(). Tests about real concurrency use
// ThreadBackground instead.
class InlineBackground final : public Background {
 public:
  int runs = 0;
  void run(std::function<void()> work) override {
    ++runs;
    work();
  }
};

// Returns what follows the prefix in the first argument that starts with it, or an empty string
// when none does. For "--print-to-pdf=/t/a.pdf" and the prefix "--print-to-pdf=" the result is
// "/t/a.pdf". rfind with position 0 looks at the start alone, so a prefix in the middle of an
// argument does not match.
std::string arg_value(const ProcessRequest& r, std::string_view prefix) {
  for (const std::string& a : r.args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

// Wires a PrintActions to fakes that record what they are asked. Nothing here runs a browser or
// shows a window, and time moves only through the scheduler. A test usually calls one action,
// checks the state before the outcome is delivered, then calls run_due() and checks the message or
// log line.
struct PrintFixture : ::testing::Test {
  TempDir tmp;
  // Noon keeps the calendar day the same in zones from -12 to +11 hours, so the day in the batch
  // file name does not hang on a few hours of offset.
  ManualClock clock{std::chrono::system_clock::from_time_t(1709640000)};  // 2024-03-05 12:00 UTC
  ManualScheduler scheduler{clock};
  test::FakeMessageSink messages;
  test::FakeUrlOpener urls;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  InlineBackground background;
  TzGuard tz{kPlusFive};
  // Declared after the fakes, so it is destroyed before them. Tests reset it to play a closed
  // program or replace it to change a service.
  std::unique_ptr<PrintActions> actions;

  SessionMap sessions;
  std::vector<std::vector<std::string>> built;  // keys of every build_print_html call
  std::vector<std::string> log;
  // Passed on by each source() call, so a test sets it before starting the action whose texts it
  // checks.
  Lang lang = Lang::uz;

  // The per-user folder below the test's own directory where the pages are expected. The effective
  // user id is part of its name, so the expected path has to be computed at run time.
  fs::path folder() const { return tmp.path / ("vexal-lis-" + std::to_string(::geteuid())); }
  // Gives bare file names, not paths. A folder that was never created counts as empty, because
  // directory_iterator would throw on a missing path; refused actions are checked that way.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    if (!fs::exists(folder())) return out;
    for (const auto& e : fs::directory_iterator(folder())) out.push_back(e.path().filename().string());
    return out;
  }

  void SetUp() override {
    // The closing false is the field that RootGetsNoSandbox sets to true; with false the browser
    // arguments must not contain --no-sandbox.
    actions = std::make_unique<PrintActions>(
        PrintServices{messages, urls, browsers, runner, scheduler, background, clock, tmp.path, false});
    sessions.emplace("S1", test_session("S1", "Ali Valiyev", "2024-03-05 09:00:00"));
    // The comma and spaces are there for the proposed file name: "Test Patient, 2" has to become
    // "Test_Patient_2.pdf", with comma and space together giving one underscore.
    sessions.emplace("S2", test_session("S2", "Test Patient, 2", "2024-03-04 10:00:00"));
  }
  // Builds a new source for each action from the fixture's present state. The callbacks capture
  // this, so the source must not be used after the fixture is gone.
  ReportSource source() {
    return ReportSource{sessions,
                        [this](const std::vector<std::string>& keys) {
                          // Recorded before the page is made, so the size of built tells whether
                          // an action got as far as building, and how often.
                          built.push_back(keys);
                          std::string body;
                          for (const auto& k : keys) body += "<div class='page'>" + k + "</div>";
                          // The closing head and body tags are needed: tests check that the print
                          // markers are inserted before them, the single page's before </head> and
                          // the batch page's before </body>.
                          return "<html><head><title>r</title></head><body>" + body + "</body></html>";
                        },
                        [this](std::string_view line) { log.emplace_back(line); }, lang};
  }
  // A browser that writes `bytes` where it is told.
  void browser_writes(std::size_t bytes, int status = 0, std::string err = {}) {
    // Captures by value, because the runner calls this after browser_writes has returned and
    // references to its parameters would dangle. A later browser_writes call replaces the
    // behaviour for the following runs.
    runner.on_run = [=](const ProcessRequest& r) {
      // The temporary stream is closed at the end of this statement, so the file has its full size
      // on disk before the result is returned and measured.
      std::ofstream(arg_value(r, "--print-to-pdf="), std::ios::binary) << std::string(bytes, 'P');
      ProcessResult res;
      // Start and exit are both reported as successful, which leaves the exit code, the error text
      // and the file size as the things a test varies.
      res.started = res.exited = true;
      res.exit_code = status;
      res.err = err;
      return res;
    };
  }
  // Makes a dialog that gives the same answer each time; nullopt stands for a cancelled one. When
  // asked is given, each request is appended to it, so that vector must outlive the dialog.
  SaveFileDialog dialog(std::optional<fs::path> answer, std::vector<SaveFileRequest>* asked = nullptr) {
    return [answer, asked](const SaveFileRequest& r) {
      if (asked) asked->push_back(r);
      return answer;
    };
  }
};

// ---- print launch ----

TEST_F(PrintFixture, PrintLaunchRefusesWithoutSelectionOrSessions) {
  // A list that is present but empty means that no patient was selected, while nullopt below asks
  // for all sessions. The two cases lead to different messages.
  EXPECT_FALSE(actions->print_results(source(), std::vector<std::string>{}));
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().title, "Print");
  EXPECT_EQ(messages.last().text, "Avval jadvaldan bitta bemorni tanlang.");

  sessions.clear();
  EXPECT_FALSE(actions->print_results(source(), std::nullopt));
  EXPECT_EQ(messages.last().text, "Hali natija kelmagan.");
  // Neither a selection nor sessions: the selection message comes first.
  EXPECT_FALSE(actions->print_results(source(), std::vector<std::string>{}));
  EXPECT_EQ(messages.last().text, "Avval jadvaldan bitta bemorni tanlang.");
  // Both refusals come before the page builder is called, so nothing was built, written or opened
  // that would need cleaning up.
  EXPECT_TRUE(built.empty());
  EXPECT_TRUE(urls.opened.empty());
  EXPECT_TRUE(temp_files().empty());
}

// Follows a print through its two stages: the page is written and its path returned at once, while
// the opener's success is logged only when the window thread takes the posted outcome.
TEST_F(PrintFixture, PrintLaunchWritesTheSelfPrintingPageAndOpensIt) {
  const auto page = actions->print_results(source(), std::nullopt);
  ASSERT_TRUE(page);
  EXPECT_TRUE(messages.empty());
  // The expected value is one call with an empty key list, not zero calls: a nullopt selection
  // reaches the builder as an empty list.
  EXPECT_EQ(built, std::vector<std::vector<std::string>>{{}});  // every session
  EXPECT_TRUE(page->filename().string().starts_with("vexal_design_print_"));
  EXPECT_EQ(page->parent_path(), folder());
  const std::string html = read_text(*page);
  // A marker that is not found gives npos, the largest size value, so this comparison also fails
  // when the marker was never inserted.
  EXPECT_LT(html.find("final-print-fix"), html.find("</head>"));
  ASSERT_EQ(urls.opened.size(), 1u);
  EXPECT_EQ(urls.opened[0], "file://" + page->string());
  EXPECT_TRUE(log.empty());  // the opener's outcome comes back through the scheduler
  scheduler.run_due();
  EXPECT_EQ(log, std::vector<std::string>{"Dizayn bo‘yicha print sahifa ochildi: " + page->string()});
  EXPECT_TRUE(messages.empty());

  // The keys reach the builder in the order they were given, S2 before S1, and are not sorted.
  actions->print_results(source(), std::vector<std::string>{"S2", "S1"});
  EXPECT_EQ(built.back(), (std::vector<std::string>{"S2", "S1"}));
}

TEST_F(PrintFixture, BrowserThatCannotOpenShowsPrintXatoAndThePageStays) {
  urls.fail = true;
  EXPECT_TRUE(actions->print_results(source(), std::nullopt));  // written and handed to the opener
  EXPECT_TRUE(messages.empty());
  scheduler.run_due();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, "Print xato");
  EXPECT_EQ(messages.last().text, "no browser to open the page");
  // The page is kept after a failed opening, unlike the temporary files of a PDF export, which are
  // removed on success and on failure.
  EXPECT_EQ(temp_files().size(), 1u);
  EXPECT_TRUE(log.empty());
}

TEST_F(PrintFixture, PrintPatientPrintsThatPatientAlone) {
  ASSERT_TRUE(actions->print_patient(source(), "S2"));
  EXPECT_EQ(built, std::vector<std::vector<std::string>>{{"S2"}});
  // A key without a session never falls back to some earlier selection.
  EXPECT_FALSE(actions->print_patient(source(), "NOPE"));
  EXPECT_EQ(messages.last().text, "Avval jadvaldan bitta bemorni tanlang.");
  // Still one, from the first call: the refused key did not turn into an empty list, which would
  // have printed all sessions.
  EXPECT_EQ(built.size(), 1u);
}

// ---- single-patient PDF ----

TEST_F(PrintFixture, PdfOfAnUnknownKeyOrACancelledDialogDoesNothing) {
  std::vector<SaveFileRequest> asked;
  // The key is checked before the dialog opens, so an unknown patient gives a message and asked
  // stays empty.
  EXPECT_FALSE(actions->export_pdf(source(), "NOPE", dialog(tmp.path / "x.pdf", &asked)));
  EXPECT_EQ(messages.last().title, "PDF saqlash");
  EXPECT_EQ(messages.last().text, "Avval bemorni tanlang.");
  EXPECT_TRUE(asked.empty());

  EXPECT_FALSE(actions->export_pdf(source(), "S2", dialog(std::nullopt, &asked)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "PDF saqlash");
  EXPECT_EQ(asked[0].proposed_name, "Test_Patient_2.pdf");
  EXPECT_EQ(asked[0].default_suffix, ".pdf");
  EXPECT_EQ(asked[0].filter_pattern, "*.pdf");
  EXPECT_EQ(browsers.searches, 0);  // the browser is looked for only after the dialog
  // The single box is the one from the unknown key above; cancelling the dialog adds no message.
  EXPECT_EQ(messages.boxes.size(), 1u);
  EXPECT_TRUE(temp_files().empty());
}

// Fixes the order of the steps: key check, save dialog, browser search, page building. Without a
// browser the export returns false after the dialog but before anything is built, so there is no
// temporary file and no background work to wait for.
TEST_F(PrintFixture, PdfWithoutABrowserSaysSoAfterTheDialogAndWritesNothing) {
  browsers.browser.reset();
  lang = Lang::en;
  std::vector<SaveFileRequest> asked;
  EXPECT_FALSE(actions->export_pdf(source(), "S1", dialog(tmp.path / "a.pdf", &asked)));
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, "Save PDF");
  EXPECT_EQ(messages.last().text, "Microsoft Edge, Chrome or Chromium was not found for PDF export.");
  EXPECT_TRUE(built.empty());
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(tmp.path / "a.pdf"));
}

// Walks through a whole export. The conversion has ended when export_pdf returns, yet the message
// and the running count change only in run_due(), when the posted outcome is handled.
TEST_F(PrintFixture, PdfSuccessIsShownOnTheWindowThreadAndCleansUp) {
  browser_writes(2000);
  const fs::path target = tmp.path / "a.pdf";
  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(target)));
  EXPECT_EQ(background.runs, 1);
  EXPECT_EQ(built, std::vector<std::vector<std::string>>{{"S1"}});
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].program, "/usr/bin/chromium");
  // A single-patient export passes plain --headless, while the batch export passes --headless=new;
  // the two argument lists are checked separately.
  EXPECT_EQ(runner.calls[0].args[0], "--headless");
  EXPECT_EQ(std::count(runner.calls[0].args.begin(), runner.calls[0].args.end(), "--no-sandbox"), 0);
  EXPECT_TRUE(messages.empty());  // not before the window thread runs the posted outcome
  // The browser has already finished here, but an export counts as running until its outcome has
  // been delivered. A caller that waits for zero therefore also waits for the message.
  EXPECT_EQ(actions->running_exports(), 1);
  scheduler.run_due();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::info);
  EXPECT_EQ(messages.last().title, "PDF saqlash");
  EXPECT_EQ(messages.last().text, "PDF fayl saqlandi:\n" + target.string());
  EXPECT_EQ(fs::file_size(target), 2000u);
  EXPECT_TRUE(temp_files().empty());  // page and profile removed
  EXPECT_EQ(actions->running_exports(), 0);
}

// The file named by --print-to-pdf= cannot be the chosen target itself: the fake browser writes
// 500 bytes there and the target still reads "OLD". The target is replaced only after the result
// has been accepted.
TEST_F(PrintFixture, PdfFailureTextsInEveryLanguageAndTheOldFileSurvives) {
  for (Lang l : {Lang::uz, Lang::ru, Lang::en}) {
    lang = l;
    const fs::path target = tmp.path / "old.pdf";
    std::ofstream(target) << "OLD";
    // The size decides here: 500 bytes are rejected despite exit code 0, while the 2000 bytes used
    // in other tests pass.
    browser_writes(500);  // exit 0 but no real PDF
    ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(target)));
    scheduler.run_due();
    EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
    EXPECT_EQ(messages.last().title, tr(CatalogId::patient_workspace, l, "pdf"));
    // The title follows the language, but this failure text is the same in all three. The batch
    // export differs and gives a Russian text.
    EXPECT_EQ(messages.last().text, "PDF yaratilmadi");
    EXPECT_EQ(read_text(target), "OLD");
    EXPECT_TRUE(temp_files().empty());
  }
  // Now the size would pass and the exit code alone makes it fail. The browser's error output
  // becomes the message, with its trailing line break removed.
  browser_writes(2000, 1, "render failed\n");
  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(tmp.path / "b.pdf")));
  scheduler.run_due();
  EXPECT_EQ(messages.last().text, "render failed");
  EXPECT_FALSE(fs::exists(tmp.path / "b.pdf"));
}

// The export may hold the owner only weakly. If it kept the card alive, card.reset() below would
// not end its life and the second message would never reach the main window.
TEST_F(PrintFixture, OutcomeGoesToTheOwnerWhileItLivesElseToTheMainWindow) {
  browser_writes(2000);
  auto card = std::make_shared<test::FakeMessageSink>();
  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(tmp.path / "a.pdf"), card));
  scheduler.run_due();
  EXPECT_EQ(card->boxes.size(), 1u);
  EXPECT_TRUE(messages.empty());

  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(tmp.path / "b.pdf"), card));
  card.reset();  // the card window closed before the outcome arrived
  scheduler.run_due();
  // Exactly one box: the first export's outcome went to the card and was not repeated here.
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().title, "PDF saqlash");
}

// The posted outcome outlives the object that posted it, so it has to check that the actions still
// exist before touching them. The PDF is there all the same, because the conversion ended before
// export_pdf returned.
TEST_F(PrintFixture, AnOutcomeArrivingAfterTheActionsAreGoneIsDropped) {
  browser_writes(2000);
  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(tmp.path / "a.pdf")));
  actions.reset();
  scheduler.run_due();
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(fs::exists(tmp.path / "a.pdf"));
}

// Uses real threads and an opener that blocks until released. If print_results called the opener
// itself, the test would hang on its first print instead of reaching the timer check.
TEST_F(PrintFixture, PrintsDoNotWaitForTheOpenerNorForEachOther) {
  test::BlockingUrlOpener opener;
  ThreadBackground threads;
  actions = std::make_unique<PrintActions>(
      PrintServices{messages, opener, browsers, runner, scheduler, threads, clock, tmp.path, false});
  const auto page = actions->print_results(source(), std::nullopt);
  ASSERT_TRUE(page);
  // Waiting for the first page before starting the second print fixes their order, so reached()[0]
  // below is surely the first one.
  ASSERT_TRUE(opener.wait_reached(1));
  // The opener still holds the first page; the window thread's timers go on meanwhile.
  bool ticked = false;
  scheduler.after(100, [&] { ticked = true; });
  scheduler.advance(100);
  EXPECT_TRUE(ticked);
  // A second print reaches the opener while the first still waits there.
  ASSERT_TRUE(actions->print_checked(source(), {"S2"}));
  // Two pages are inside the opener together, which a single worker taking jobs in turn could not
  // achieve.
  ASSERT_TRUE(opener.wait_reached(2));
  EXPECT_EQ(opener.reached()[0], "file://" + page->string());
  EXPECT_TRUE(messages.empty());

  opener.release(/*fail=*/true);
  // The outcomes are posted from other threads at unknown moments, so the queue is emptied
  // repeatedly until both messages have arrived.
  ASSERT_TRUE(wait_for([&] {
    scheduler.run_due();  // the window thread takes the outcomes posted to it
    return messages.boxes.size() == 2;
  }));
  // A set, because the two threads may report in either order. The titles show that each print
  // kept its own: one for the plain print, one for the batch.
  std::set<std::string> titles;
  for (const auto& box : messages.boxes) {
    EXPECT_EQ(box.kind, MessageSink::Kind::error);
    EXPECT_EQ(box.text, "xdg-open ended with status 4");
    titles.insert(box.title);
  }
  EXPECT_EQ(titles, (std::set<std::string>{"Print xato", "Ommaviy print"}));
  EXPECT_TRUE(log.empty());
}

TEST_F(PrintFixture, AnOpenerOutcomeAfterTheActionsAreGoneIsDropped) {
  test::BlockingUrlOpener opener;
  ThreadBackground threads;
  actions = std::make_unique<PrintActions>(
      PrintServices{messages, opener, browsers, runner, scheduler, threads, clock, tmp.path, false});
  ASSERT_TRUE(actions->print_results(source(), std::nullopt));
  ASSERT_TRUE(opener.wait_reached(1));
  // Destroying the actions must not wait for the blocked opener: the release comes on the next
  // line, so a destructor that waited would hang here.
  actions.reset();
  opener.release(/*fail=*/true);
  // Without this wait run_due() could come before the opener has returned, and the empty message
  // list would prove nothing.
  ASSERT_TRUE(opener.wait_idle());
  scheduler.run_due();
  EXPECT_TRUE(messages.empty());
}

// The same owner rule as for PDF exports, here for opener failures: a plain patient print first
// with the card alive, then a checked print whose card is gone.
TEST_F(PrintFixture, AnOpenerFailureGoesToTheOwnerWhileItLivesElseToTheMainWindow) {
  urls.fail = true;
  auto card = std::make_shared<test::FakeMessageSink>();
  ASSERT_TRUE(actions->print_patient(source(), "S1", card));
  scheduler.run_due();
  ASSERT_EQ(card->boxes.size(), 1u);
  EXPECT_EQ(card->last().title, "Print xato");
  EXPECT_TRUE(messages.empty());

  ASSERT_TRUE(actions->print_checked(source(), {"S1"}, card));
  card.reset();  // the window closed before the opener came back
  scheduler.run_due();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().title, "Ommaviy print");
  EXPECT_EQ(messages.last().text, "no browser to open the page");
}

// With the flag set the argument must appear exactly once; the count would also catch it being
// added twice.
TEST_F(PrintFixture, RootGetsNoSandbox) {
  actions = std::make_unique<PrintActions>(
      PrintServices{messages, urls, browsers, runner, scheduler, background, clock, tmp.path, true});
  browser_writes(2000);
  ASSERT_TRUE(actions->export_pdf(source(), "S1", dialog(tmp.path / "a.pdf")));
  EXPECT_EQ(std::count(runner.calls[0].args.begin(), runner.calls[0].args.end(), "--no-sandbox"), 1);
}

// ---- batch print and batch PDF ----

TEST_F(PrintFixture, BatchPrintTakesEachKnownKeyOnce) {
  // "NOPE" has no session and the second "S2" is a repeat, so four keys become S2, S1. The first
  // occurrence sets the place.
  ASSERT_TRUE(actions->print_checked(source(), {"S2", "NOPE", "S1", "S2"}));
  EXPECT_EQ(built, (std::vector<std::vector<std::string>>{{"S2", "S1"}}));
  ASSERT_EQ(urls.opened.size(), 1u);
  const std::vector<std::string> files = temp_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("vexal_batch_print_"));
  const std::string html = read_text(folder() / files[0]);
  EXPECT_LT(html.find("vexal-batch-auto-print"), html.find("</body>"));
  EXPECT_EQ(html.find("final-print-fix"), std::string::npos);
  scheduler.run_due();
  // The count in the log is taken after filtering: 2 patients, not the 4 keys passed in.
  EXPECT_EQ(log, std::vector<std::string>{"Batch print: 2 bemor, " + (folder() / files[0]).string()});
}

// Unknown keys alone and an empty list end the same way, with a message and before any page is
// built. Two boxes show that the PDF path reports it as well.
TEST_F(PrintFixture, BatchWithNothingLeftSaysNothingChecked) {
  lang = Lang::ru;
  EXPECT_FALSE(actions->print_checked(source(), {"X", "Y"}));
  EXPECT_EQ(messages.last().title, "Пакетная печать");
  EXPECT_EQ(messages.last().text, "Отметьте хотя бы одного пациента.");
  EXPECT_FALSE(actions->export_checked_pdf(source(), {}, dialog(tmp.path / "a.pdf")));
  EXPECT_EQ(messages.boxes.size(), 2u);
  EXPECT_TRUE(built.empty());
  EXPECT_TRUE(temp_files().empty());
}

// True means that the page was handed over, not that it opened; the failure comes later through
// the scheduler, under the batch title.
TEST_F(PrintFixture, BatchPrintFailureToOpenIsReported) {
  urls.fail = true;
  EXPECT_TRUE(actions->print_checked(source(), {"S1"}));
  scheduler.run_due();
  ASSERT_EQ(messages.boxes.size(), 1u);
  EXPECT_EQ(messages.last().text, "no browser to open the page");
  EXPECT_EQ(messages.last().kind, MessageSink::Kind::error);
  EXPECT_EQ(messages.last().title, "Ommaviy print");
  EXPECT_TRUE(log.empty());
}

TEST_F(PrintFixture, BatchPdfProposesTodaysNameAndConvertsOnePage) {
  std::vector<SaveFileRequest> asked;
  browser_writes(4000);
  const fs::path target = tmp.path / "all.pdf";
  ASSERT_TRUE(actions->export_checked_pdf(source(), {"S1", "S2"}, dialog(target, &asked)));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "Bitta PDF saqlash");
  EXPECT_EQ(asked[0].proposed_name, "VEXAL_bemorlar_2024-03-05.pdf");
  // One builder call with both keys: the patients share a page file and a single browser run, not
  // one run each.
  EXPECT_EQ(built, (std::vector<std::vector<std::string>>{{"S1", "S2"}}));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].args[0], "--headless=new");
  // The batch conversion gets a limit of 120000 ms, which is two minutes.
  EXPECT_EQ(runner.calls[0].timeout_ms, 120000);
  EXPECT_NE(runner.calls[0].args.back().find("vexal_batch_print_"), std::string::npos);
  EXPECT_NE(arg_value(runner.calls[0], "--user-data-dir=").find("vexal_batch_pdf_profile_"), std::string::npos);
  scheduler.run_due();
  EXPECT_EQ(messages.last().title, "Bitta PDF saqlash");
  EXPECT_EQ(messages.last().text, "Umumiy PDF saqlandi:\n" + target.string());
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(PrintFixture, BatchPdfFailureSpeaksTheLanguageOfItsStart) {
  lang = Lang::ru;
  // The browser exits with 0 and leaves an empty file, which counts as a failure just like the 500
  // bytes in the single-patient test.
  browser_writes(0);
  ASSERT_TRUE(actions->export_checked_pdf(source(), {"S1", "S2"}, dialog(tmp.path / "a.pdf")));
  lang = Lang::en;  // switched while converting: the text was fixed at the start
  scheduler.run_due();
  EXPECT_EQ(messages.last().title, "Сохранить одним PDF");
  EXPECT_EQ(messages.last().text, "PDF не создан");

  browsers.browser.reset();
  EXPECT_FALSE(actions->export_checked_pdf(source(), {"S1", "S2"}, dialog(tmp.path / "b.pdf")));
  // English now, because this export started after the switch. The language is fixed per export,
  // not per PrintActions.
  EXPECT_EQ(messages.last().title, "Save one PDF");
  EXPECT_EQ(messages.last().text, "Microsoft Edge, Chrome or Chromium was not found for PDF export.");
  EXPECT_FALSE(actions->export_checked_pdf(source(), {"S1", "S2"}, dialog(std::nullopt)));
}

// The dashboard's PDF of one selected patient is that patient's own file and message, so saving
// a second patient never proposes the first one's name.
TEST_F(PrintFixture, APdfOfOneCheckedPatientGoesTheSinglePatientWay) {
  std::vector<SaveFileRequest> asked;
  browser_writes(3000);
  // The choice between single and batch is made after filtering: S1, S1 and GONE leave one key, so
  // the patient's own name is proposed and the single-patient title is used.
  ASSERT_TRUE(actions->export_checked_pdf(source(), {"S1", "S1", "GONE"}, dialog(tmp.path / "one.pdf", &asked)));
  ASSERT_TRUE(actions->export_checked_pdf(source(), {"S2"}, dialog(tmp.path / "two.pdf", &asked)));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].proposed_name, "Ali_Valiyev.pdf");
  EXPECT_EQ(asked[1].proposed_name, "Test_Patient_2.pdf");
  EXPECT_EQ(asked[0].title, "PDF saqlash");
  EXPECT_EQ(built, (std::vector<std::vector<std::string>>{{"S1"}, {"S2"}}));
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_NE(runner.calls[0].args.back().find("vexal_pdf_"), std::string::npos);
  scheduler.run_due();
  // One run_due() delivers both outcomes, in the order the exports were started, and each names
  // its own target.
  ASSERT_EQ(messages.boxes.size(), 2u);
  EXPECT_EQ(messages.boxes[0].title, "PDF saqlash");
  EXPECT_EQ(messages.boxes[0].text, "PDF fayl saqlandi:\n" + (tmp.path / "one.pdf").string());
  EXPECT_EQ(messages.boxes[1].text, "PDF fayl saqlandi:\n" + (tmp.path / "two.pdf").string());
}

}  // namespace
}  // namespace vx
