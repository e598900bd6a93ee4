// Report pages, page scripts, PDF names, the PDF conversion and the process/browser seams.
#include "reports/print_output.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <chrono>
#include <fstream>
#include <set>

#include "common/manual_clock.hpp"
#include "common/system_platform.hpp"
#include "fakes.hpp"
#include "test_support.hpp"

namespace vx {
namespace {
namespace fs = std::filesystem;

// Uses lstat, so a symbolic link reports itself and not its target. The mask drops the file type
// bits and keeps the permission, set-id and sticky bits, which lets callers compare with plain
// octal such as 0700. A path that cannot be read records a test failure and yields 0 from the
// zeroed struct.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list. Subfolders are listed but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces existing content. Binary mode keeps the byte count exact, which the size limit tests
// depend on, and the stream is flushed and closed when it leaves scope, before the caller looks at
// the file.
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// ---- page scripts ----

TEST(PrintPage, PrintFixGoesBeforeTheFirstClosingHeadInAnyCase) {
  // The closing tag is in upper case here, so finding a lower-case one below shows both that it
  // was matched and that it was rewritten.
  const std::string out = final_print_css_fix("<html><HEAD><title>x</title></HEAD><body>a</body></html>");
  const std::size_t style = out.find("<style id='final-print-fix'>");
  const std::size_t head = out.find("</head>");
  ASSERT_NE(style, std::string::npos);
  ASSERT_NE(head, std::string::npos);
  EXPECT_LT(style, head);
  EXPECT_EQ(out.find("</HEAD>"), std::string::npos);  // written back in lower case
  // These 26 characters end inside the closing title tag. They show that text ahead of the
  // insertion point keeps its own case, including the opening HEAD.
  EXPECT_EQ(out.substr(0, 26), "<html><HEAD><title>x</titl");
  // The sheet's margins stay the report's own: a long report keeps them on every sheet.
  EXPECT_NE(out.find("@page { size: A4 portrait; }"), std::string::npos);
  EXPECT_NE(out.find("print-color-adjust: exact !important"), std::string::npos);
  EXPECT_NE(out.find(".toolbar { display: none !important; }"), std::string::npos);
  EXPECT_NE(out.find("650"), std::string::npos);
  EXPECT_NE(out.find("window.print()"), std::string::npos);
  // Only the first closing tag gets the block.
  const std::string twice = final_print_css_fix("<head></head><head></head>");
  // Equal first and last positions rule out a second copy of the block. The block must therefore
  // also mention its own id just once.
  EXPECT_EQ(twice.find("final-print-fix"), twice.rfind("final-print-fix"));
  EXPECT_TRUE(twice.ends_with("</head><head></head>"));
}

TEST(PrintPage, WithoutAHeadTheBlockLeadsTheText) {
  const std::string out = final_print_css_fix("<p>body only</p>");
  EXPECT_TRUE(out.starts_with("<style id='final-print-fix'>"));
  // The page text follows the block unchanged, after a single newline.
  EXPECT_TRUE(out.ends_with("</script>\n<p>body only</p>"));
}

TEST(PrintPage, BatchScriptGoesBeforeTheClosingBodyElseAtTheEnd) {
  const std::string out = inject_auto_print("<html><body><p>a</p></BODY></html>");
  EXPECT_NE(out.find("<script id='vexal-batch-auto-print'>"), std::string::npos);
  // An upper-case closing body tag is matched too and comes back in lower case, like the closing
  // head tag above.
  EXPECT_TRUE(out.ends_with("</script>\n</body></html>"));
  EXPECT_NE(out.find("addEventListener('load'"), std::string::npos);
  const std::string none = inject_auto_print("<p>a</p>");
  EXPECT_TRUE(none.starts_with("<p>a</p><script id='vexal-batch-auto-print'>"));
}

// ---- names ----

TEST(PdfName, ProposedNameOfAPatient) {
  struct Case {
    ojson session;
    const char* name;
  };
  // Runs of unsuitable characters collapse to one underscore and underscores at the ends are
  // dropped: the comma and space in "Test Patient, 2" give one underscore. Letters outside ASCII
  // stay, while an invalid byte counts as unsuitable. The sample id is consulted when the patient
  // name is empty, not when cleaning leaves nothing of it.
  const Case cases[] = {
      {{{"patient_name", "Test Patient, 2"}}, "Test_Patient_2.pdf"},
      {{{"patient_name", "?!, ;"}}, "patient.pdf"},
      {{{"patient_name", "?!, ;"}, {"sample_id", "S1"}}, "patient.pdf"},  // the name is not empty
      {{{"patient_name", ""}, {"sample_id", "A/B 7"}}, "A_B_7.pdf"},
      {ojson::object(), "patient.pdf"},
      {{{"patient_name", "Иванов Иван"}}, "Иванов_Иван.pdf"},
      {{{"patient_name", "O‘g‘iloy  Karimova"}}, "O_g_iloy_Karimova.pdf"},
      {{{"patient_name", "__a.b-c__"}}, "a.b-c.pdf"},
      {{{"patient_name", "x\xff y"}}, "x_y.pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(proposed_pdf_name(c.session), c.name) << c.session.dump();
  EXPECT_EQ(batch_pdf_name("2024-03-05"), "VEXAL_bemorlar_2024-03-05.pdf");
}

// ---- temporary files ----

TEST(ReportFiles, PerUserFolderIsPrivate) {
  TempDir tmp;
  const fs::path dir = report_temp_folder(tmp.path);
  // The effective user id in the name keeps users who share one temporary directory in separate
  // folders.
  EXPECT_EQ(dir.filename().string(), "vexal-lis-" + std::to_string(::geteuid()));
  EXPECT_EQ(mode_of(dir), 0700u);
  // An existing folder left open to others is narrowed again.
  ::chmod(dir.c_str(), 0755);
  // The second call must accept the folder it finds, return the same path and reset its mode, not
  // fail because the folder exists.
  EXPECT_EQ(report_temp_folder(tmp.path), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(ReportFiles, ALinkOrAFileInPlaceOfTheFolderIsRefused) {
  TempDir tmp, elsewhere;
  const fs::path dir = tmp.path / ("vexal-lis-" + std::to_string(::geteuid()));
  // The link leads to a real directory of the same user, so a check that followed links would
  // accept it. The refusal has to come from looking at the link itself.
  fs::create_directory_symlink(elsewhere.path, dir);
  EXPECT_THROW(report_temp_folder(tmp.path), std::runtime_error);
  // Removes the link and leaves its target alone. The path must be free before a regular file can
  // take its place.
  fs::remove(dir);
  write_file(dir, "x");
  EXPECT_THROW(report_temp_folder(tmp.path), std::runtime_error);
}

TEST(ReportFiles, PagesAreNewPrivateFilesThatNeverCollide) {
  TempDir tmp;
  const fs::path dir = report_temp_folder(tmp.path);
  // With the clock standing still both pages get the same time stamp, so the stamp alone cannot
  // keep their names apart.
  ManualClock clock;  // one instant for both pages
  set_global_clock(&clock);
  const fs::path a = write_report_page(dir, kPrintPagePrefix, "<p>first</p>");
  const fs::path b = write_report_page(dir, kPrintPagePrefix, "<p>second</p>");
  // The global pointer refers to a local object, so it is reset before the assertions below, one
  // of which can leave the test early.
  set_global_clock(nullptr);

  EXPECT_TRUE(a.is_absolute());
  EXPECT_NE(a, b);
  const std::string an = a.filename().string();
  EXPECT_TRUE(an.starts_with("vexal_design_print_")) << an;
  EXPECT_TRUE(an.ends_with(".html"));
  // "%Y%m%d_%H%M%S_%f"
  const std::string stamp = an.substr(kPrintPagePrefix.size(), an.size() - kPrintPagePrefix.size() - 5);
  // Eight date digits, six time digits and six microsecond digits with two underscores make 22,
  // which puts the separators at indexes 8 and 15. The 5 subtracted above is the length of
  // ".html".
  ASSERT_EQ(stamp.size(), 22u) << stamp;
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(stamp[15], '_');
  EXPECT_EQ(read_text(a), "<p>first</p>");
  EXPECT_EQ(read_text(b), "<p>second</p>");
  EXPECT_EQ(mode_of(a), 0600u);
  EXPECT_EQ(mode_of(b), 0600u);
}

TEST(ReportFiles, ATakenNameIsNeitherOverwrittenNorFollowed) {
  TempDir tmp;
  const fs::path dir = report_temp_folder(tmp.path);
  // Passing the stamp in makes the file name predictable, so the test can occupy it beforehand.
  const std::string stamp = "20240305_120000_000001";
  write_file(dir / ("vexal_pdf_" + stamp + ".html"), "another process");
  fs::create_symlink(tmp.path / "victim", dir / ("vexal_pdf_" + stamp + "_1.html"));  // a planted link
  const fs::path page = write_report_page(dir, kPdfPagePrefix, "mine", stamp);
  // The plain name is a file and the "_1" name is a link, so the first free candidate is "_2". The
  // link dangles: opening it without exclusive creation would have created "victim", which the
  // last check looks for.
  EXPECT_EQ(page.filename().string(), "vexal_pdf_" + stamp + "_2.html");
  EXPECT_EQ(read_text(page), "mine");
  EXPECT_EQ(read_text(dir / ("vexal_pdf_" + stamp + ".html")), "another process");
  EXPECT_FALSE(fs::exists(tmp.path / "victim"));
}

TEST(ReportFiles, ProfileFoldersAreNewAndPrivate) {
  TempDir tmp;
  const fs::path a = make_profile_folder(tmp.path, kPdfProfilePrefix);
  const fs::path b = make_profile_folder(tmp.path, kBatchProfilePrefix);
  EXPECT_TRUE(a.filename().string().starts_with("vexal_pdf_profile_"));
  EXPECT_TRUE(b.filename().string().starts_with("vexal_batch_pdf_profile_"));
  EXPECT_EQ(mode_of(a), 0700u);
  // The same prefix used again must give another folder, so two conversions do not share a browser
  // profile.
  EXPECT_NE(make_profile_folder(tmp.path, kPdfProfilePrefix), a);
}

// ---- browser arguments ----

TEST(PdfConversion, ArgumentListsOfBothKinds) {
  PdfJob job;
  job.profile_dir = "/t/prof";
  job.kind = PdfJob::Kind::patient;
  // The whole list is compared, order included, with the page address last. as_root keeps its
  // default here and no --no-sandbox appears.
  EXPECT_EQ(chromium_pdf_args(job, "/out/a.pdf", "file:///t/p.html"),
            (std::vector<std::string>{"--headless", "--disable-gpu", "--disable-dev-shm-usage",
                                      "--allow-file-access-from-files", "--user-data-dir=/t/prof",
                                      "--print-to-pdf-no-header", "--no-pdf-header-footer",
                                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                      "--no-first-run", "--print-to-pdf=/out/a.pdf", "file:///t/p.html"}));
  job.kind = PdfJob::Kind::batch;
  // Chromium refuses to start its sandbox as root, so this flag has to add --no-sandbox. The batch
  // list also differs in its headless mode and in the default browser check.
  job.as_root = true;
  EXPECT_EQ(chromium_pdf_args(job, "/out/b.pdf", "file:///t/b.html"),
            (std::vector<std::string>{"--headless=new", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
                                      "--user-data-dir=/t/prof", "--print-to-pdf-no-header", "--no-pdf-header-footer",
                                      "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                      "--no-sandbox", "--print-to-pdf=/out/b.pdf", "file:///t/b.html"}));
  EXPECT_EQ(pdf_timeout_ms(PdfJob::Kind::patient), 90000);
  EXPECT_EQ(pdf_timeout_ms(PdfJob::Kind::batch), 120000);
}

// ---- the conversion with a fake browser ----

std::string arg_value(const ProcessRequest& r, std::string_view prefix) {
  // The prefix should include the equals sign: "--print-to-pdf=" then skips
  // "--print-to-pdf-no-header", which comes earlier in the list. The first match wins, and an
  // absent argument gives an empty string.
  for (const std::string& a : r.args)
    if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
  return {};
}

// Gives each conversion test a private folder for page and profile, a separate output folder and a
// scripted browser. The usual order is fresh_job, then the browser's behaviour, then the
// conversion, then expect_cleaned_up, because a conversion uses up its page and profile.
struct ConversionFixture : ::testing::Test {
  TempDir tmp;
  // Members are initialized in declaration order, so tmp has to stay above the paths built from
  // it.
  fs::path folder = report_temp_folder(tmp.path);
  fs::path out_dir = tmp.path / "out";
  test::FakeProcessRunner runner;
  PdfJob job;

  void SetUp() override {
    fs::create_directories(out_dir);
    fresh_job();
  }
  // A new page and profile for the next run.
  void fresh_job() {
    // Leftovers of the previous job would make the later check for an empty folder fail. On the
    // first call, from SetUp, both paths are still empty.
    remove_quietly(job.source_page);
    remove_quietly(job.profile_dir);
    // Starting from a default job also resets the kind, so a test that wants a batch job must set
    // it after this call.
    job = PdfJob{};
    job.browser = "/opt/browser";
    job.target = out_dir / "report.pdf";
    job.source_page = write_report_page(folder, kPdfPagePrefix, "<html><body>x</body></html>");
    job.profile_dir = make_profile_folder(folder, kPdfProfilePrefix);
    job.fallback_text = "PDF yaratilmadi";
  }
  // A browser that writes `bytes` bytes where it is told and exits with `status`.
  void browser_writes(std::size_t bytes, int status, std::string err = {}, std::string out = {}) {
    // Captures by value because the handler runs after this function has returned. It stays in
    // place over fresh_job until a test replaces it.
    runner.on_run = [=](const ProcessRequest& r) {
      // The fake learns the output path from the command line, as a real browser would, so a wrong
      // argument shows up as a missing PDF.
      write_file(arg_value(r, "--print-to-pdf="), std::string(bytes, 'P'));
      ProcessResult res;
      res.started = res.exited = true;
      res.exit_code = status;
      res.err = err;
      res.out = out;
      return res;
    };
  }
  void expect_cleaned_up() {
    EXPECT_FALSE(fs::exists(job.source_page));
    EXPECT_FALSE(fs::exists(job.profile_dir));
    // Listing the folder also catches stray files other than the page and profile named by the
    // job.
    EXPECT_TRUE(names_in(folder).empty());
  }
};

TEST_F(ConversionFixture, SizeAndStatusDecideSuccess) {
  struct Case {
    std::size_t bytes;
    int status;
    bool ok;
  };
  // Success needs both an exit status of 0 and at least 1000 bytes: 1000 passes and 999 fails,
  // while 5000 bytes with status 1 fail as well.
  const Case cases[] = {{2000, 0, true}, {1000, 0, true},  {999, 0, false},
                        {500, 0, false}, {5000, 1, false}, {0, 0, false}};
  for (const Case& c : cases) {
    fresh_job();
    // The old file gets recognisable content and an unusual mode, so each outcome can be told
    // apart: success replaces the content but keeps 0640, failure leaves the content alone.
    write_file(job.target, "OLD");
    ::chmod(job.target.c_str(), 0640);
    browser_writes(c.bytes, c.status);
    const PdfOutcome o = run_pdf_conversion(job, runner);
    EXPECT_EQ(o.ok, c.ok) << c.bytes << " bytes, status " << c.status;
    if (c.ok) {
      EXPECT_TRUE(o.text.empty());
      EXPECT_EQ(fs::file_size(job.target), c.bytes);
      EXPECT_EQ(mode_of(job.target), 0640u);  // the replaced file's permissions carry over
    } else {
      EXPECT_EQ(o.text, "PDF yaratilmadi");
      EXPECT_EQ(read_text(job.target), "OLD");  // the old file never passes as the new PDF
    }
    EXPECT_EQ(names_in(out_dir), std::vector<std::string>{"report.pdf"});  // no half file left
    expect_cleaned_up();
  }
}

TEST_F(ConversionFixture, TheBrowserWritesToAFreshSiblingAndGetsTheRightArguments) {
  browser_writes(2000, 0);
  ASSERT_TRUE(run_pdf_conversion(job, runner).ok);
  ASSERT_EQ(runner.calls.size(), 1u);
  const ProcessRequest& r = runner.calls[0];
  EXPECT_EQ(r.program, "/opt/browser");
  EXPECT_EQ(r.timeout_ms, 90000);
  EXPECT_EQ(r.on_timeout, ProcessRequest::OnTimeout::kill);
  const fs::path written = arg_value(r, "--print-to-pdf=");
  // The output goes beside the target under another name. In the same folder it can take the
  // target's place by a rename, and a failed run never touches the existing report.
  EXPECT_EQ(written.parent_path(), out_dir);
  EXPECT_NE(written, job.target);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.args.back().rfind("file://", 0), 0u);
  EXPECT_NE(r.args.back().find(job.source_page.filename().string()), std::string::npos);
  EXPECT_EQ(arg_value(r, "--user-data-dir="), job.profile_dir.string());
  expect_cleaned_up();
}

TEST_F(ConversionFixture, FailureDetailPrefersErrorThenStandardOutputTrimmedAndCut) {
  // Ten bytes are below the minimum, so the run fails despite status 0 and the error text is used.
  browser_writes(10, 0, "  \n crashed \n", "ignored");
  EXPECT_EQ(run_pdf_conversion(job, runner).text, "crashed");
  fresh_job();
  // Error output that is blank after trimming counts as empty, so standard output takes over.
  browser_writes(10, 3, " \n", "\tonly stdout\n");
  EXPECT_EQ(run_pdf_conversion(job, runner).text, "only stdout");
  fresh_job();
  std::string long_err;
  // Each of these letters takes two bytes in UTF-8. The 1200 letters are 2400 bytes, and a limit
  // of 800 characters keeps 1600 of them; cutting at 800 bytes would keep just 400 letters.
  for (int i = 0; i < 1200; ++i) long_err += "ж";
  browser_writes(10, 1, long_err);
  std::string expect;
  for (int i = 0; i < 800; ++i) expect += "ж";
  EXPECT_EQ(run_pdf_conversion(job, runner).text, expect);  // 800 characters, not bytes
  fresh_job();
  // Batch jobs have a longer limit of 1000 characters, so the same text is cut later.
  job.kind = PdfJob::Kind::batch;
  browser_writes(10, 1, long_err);
  EXPECT_EQ(run_pdf_conversion(job, runner).text.size(), 2000u);  // 1,000 two-byte characters
}

TEST_F(ConversionFixture, TimeOutAndStartFailureAreReported) {
  write_file(job.target, "OLD");
  // A timed-out run has started but not exited, and this one writes no output file.
  runner.on_run = [](const ProcessRequest& r) {
    ProcessResult res;
    res.started = true;
    res.timed_out = true;
    return res;
  };
  PdfOutcome o = run_pdf_conversion(job, runner);
  EXPECT_FALSE(o.ok);
  // The message gives the patient limit of 90000 ms in seconds.
  EXPECT_NE(o.text.find("90 seconds"), std::string::npos) << o.text;
  expect_cleaned_up();

  fresh_job();
  runner.on_run = [](const ProcessRequest&) {
    ProcessResult res;
    // started stays false, and the runner's own error text must reach the user unchanged in place
    // of the fallback.
    res.error = "cannot start /opt/browser: No such file or directory";
    return res;
  };
  o = run_pdf_conversion(job, runner);
  EXPECT_EQ(o.text, "cannot start /opt/browser: No such file or directory");
  EXPECT_EQ(read_text(job.target), "OLD");
  expect_cleaned_up();
}

TEST_F(ConversionFixture, AnUnwritableTargetFolderFailsWithoutRunningTheBrowser) {
  // The folder is never created, so the conversion has to notice before it starts a browser and
  // name the path in its message. Page and profile are still removed on this early exit.
  job.target = tmp.path / "missing" / "x.pdf";
  const PdfOutcome o = run_pdf_conversion(job, runner);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.text.find("missing"), std::string::npos);
  EXPECT_TRUE(runner.calls.empty());
  expect_cleaned_up();
}

TEST(CutCharacters, CountsCodePoints) {
  EXPECT_EQ(cut_characters("abc", 2), "ab");
  // Two characters are four bytes here, and the cut must not split one. A limit beyond the end
  // returns the whole text.
  EXPECT_EQ(cut_characters("жжж", 2), "жж");
  EXPECT_EQ(cut_characters("ab", 5), "ab");
}

// ---- browser search ----

TEST(BrowserSearch, CommandOrderThenPathOrderThenInstallPaths) {
  const BrowserSearch search = linux_browser_search();
  // The order is the order of preference, and the cases below are built on it, hence the assertion
  // that stops the test.
  ASSERT_EQ(search.commands, (std::vector<std::string>{"msedge", "microsoft-edge", "chrome", "google-chrome",
                                                       "chromium", "chromium-browser"}));
  struct Case {
    std::set<std::string> present;
    std::string path_env;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      // an earlier command wins over an earlier PATH folder
      {{"/a/chromium", "/b/google-chrome"}, "/a:/b", "/b/google-chrome"},
      {{"/a/chromium", "/b/chromium"}, "/a:/b", "/a/chromium"},
      {{"/b/msedge", "/a/chrome"}, "/a:/b", "/b/msedge"},
      {{"/a/chromium-browser"}, "/a", "/a/chromium-browser"},
      // relative and empty PATH entries are never searched
      {{"bin/chromium", "/usr/bin/chromium"}, ":bin:/none", "/usr/bin/chromium"},
      // install paths after PATH, in their order
      {{"/usr/bin/chromium", "/opt/google/chrome/google-chrome"}, "/none", "/opt/google/chrome/google-chrome"},
      {{"/usr/lib/chromium/chromium"}, "", "/usr/lib/chromium/chromium"},
      {{}, "/a:/b", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<std::string> probed;
    // Stands in for the file system, so the result does not depend on browsers installed on the
    // machine. Recording each probe also shows that a relative entry was never tried, not merely
    // that it was not chosen.
    auto is_exec = [&](const std::string& p) {
      probed.push_back(p);
      return c.present.count(p) != 0;
    };
    EXPECT_EQ(find_browser_in(search, c.path_env, is_exec), c.found) << c.path_env;
    for (const std::string& p : probed) EXPECT_EQ(p.front(), '/') << p;
  }
}

// ---- the real process runner ----

TEST(PosixProcessRunner, ArgumentsReachTheProgramUntouchedByAnyShell) {
  PosixProcessRunner runner;
  ProcessRequest req;
  // A bare name has to be found through PATH.
  req.program = "echo";
  // A shell would split, expand or run parts of these. Here echo must receive four arguments and
  // join them with single spaces.
  req.args = {"a b;c", "$HOME", "`x`", "|y"};
  req.timeout_ms = 5000;
  ProcessResult r = runner.run(req);
  EXPECT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, "a b;c $HOME `x` |y\n");
}

TEST(PosixProcessRunner, StatusErrorOutputAndStartFailure) {
  PosixProcessRunner runner;
  ProcessRequest req;
  req.program = "/bin/ls";
  req.args = {"/definitely/not/here"};
  ProcessResult r = runner.run(req);
  EXPECT_TRUE(r.started);
  // A failing program still started and exited; only its status marks the failure. A program that
  // cannot be started leaves started false and sets error.
  EXPECT_TRUE(r.exited);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_FALSE(r.err.empty());
  EXPECT_FALSE(r.succeeded());

  req.program = "/no/such/program";
  r = runner.run(req);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.error.find("/no/such/program"), std::string::npos);
}

// A process that has not ended (a zombie has ended; only its parent has not looked yet).
bool process_runs(int pid) {
  // The stat line reads "pid (name) state ...", and the name may itself contain spaces or
  // brackets. The last closing bracket therefore marks its end, and the state letter stands two
  // places further: in "12 (a) b) S 1" that is S.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(PosixProcessRunner, TimeOutKillsTheChildAndItsHelpers) {
  TempDir tmp;
  const fs::path helper_pid = tmp.path / "helper.pid";
  PosixProcessRunner runner;
  ProcessRequest req;
  req.program = "/bin/sh";  // a test program that forks a helper, as a browser does
  // The shell stores the helper's process id, then waits itself, so parent and helper are both
  // alive when the 200 ms run out.
  req.args = {"-c", "sleep 600 & echo $! > '" + helper_pid.string() + "'; sleep 600"};
  req.timeout_ms = 200;
  ProcessResult r = runner.run(req);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_FALSE(r.succeeded());
  const int pid = std::atoi(read_text(helper_pid).c_str());
  ASSERT_GT(pid, 0);
  // The signal may take a moment to act on the helper, so the test polls instead of looking once.
  EXPECT_TRUE(wait_for([&] { return !process_runs(pid); }));
}

TEST(PosixProcessRunner, AHelperLeftHoldingTheOutputDoesNotHoldTheCaller) {
  TempDir tmp;
  const fs::path helper_pid = tmp.path / "helper.pid";
  PosixProcessRunner runner;
  ProcessRequest req;
  req.program = "/bin/sh";
  // The background sleep inherits the output pipe. A runner that read to end of file would wait
  // 600 seconds, although the shell exits at once.
  req.args = {"-c", "echo done; sleep 600 & echo $! > '" + helper_pid.string() + "'; exit 0"};
  req.timeout_ms = 0;  // no time-out: only the child's end may let the caller go
  ProcessResult r = runner.run(req);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "done\n");
  // The caller came back while the helper still holds the output.
  const int pid = std::atoi(read_text(helper_pid).c_str());
  ASSERT_GT(pid, 0);
  // Shows that the runner did not return because the helper had ended. The kill below then keeps
  // the sleep from outliving the test.
  EXPECT_TRUE(process_runs(pid));
  ::kill(pid, SIGKILL);
}

TEST(PosixProcessRunner, ADetachedChildKeepsRunningAndMayStillWrite) {
  TempDir tmp;
  const fs::path mark = tmp.path / "finished";
  PosixProcessRunner runner;
  ProcessRequest req;
  req.program = "/bin/sh";
  // With sh -c the first argument after the script becomes $0, so the path needs no quoting inside
  // it. The mark is created last, after both writes.
  req.args = {"-c", "sleep 0.3; echo late; echo late >&2; : > \"$0\"", mark.string()};
  // The caller gives up after 50 ms, well before the 300 ms sleep ends, so both echo commands
  // write after run has returned.
  req.timeout_ms = 50;
  req.on_timeout = ProcessRequest::OnTimeout::detach;
  ProcessResult r = runner.run(req);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  // Writing after the caller returned did not kill it.
  EXPECT_TRUE(wait_for([&] { return fs::exists(mark); }, std::chrono::seconds(5)));
}

// ---- URL opener and print action ----

TEST(XdgUrlOpener, RunsXdgOpenWithTheUrlAndReportsOnlyQuickFailures) {
  test::FakeProcessRunner runner;
  XdgUrlOpener opener(runner, 1500);
  EXPECT_TRUE(opener.open("file:///tmp/a%20b.html"));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].program, "xdg-open");
  EXPECT_EQ(runner.calls[0].args, std::vector<std::string>{"file:///tmp/a%20b.html"});
  EXPECT_EQ(runner.calls[0].timeout_ms, 1500);
  // Detaching matters because xdg-open may stay in the foreground with the browser, and killing it
  // could close the page just opened.
  EXPECT_EQ(runner.calls[0].on_timeout, ProcessRequest::OnTimeout::detach);

  runner.on_run = [](const ProcessRequest&) {
    ProcessResult r;
    r.started = r.exited = true;
    r.exit_code = 3;
    r.err = "no method available\n";
    return r;
  };
  std::string error;
  EXPECT_FALSE(opener.open("file:///x", &error));
  // The message joins the exit status and the trimmed error output.
  EXPECT_EQ(error, "xdg-open ended with status 3: no method available");

  runner.on_run = [](const ProcessRequest&) {
    ProcessResult r;
    // A time-out counts as success here, unlike in a PDF conversion.
    r.started = r.timed_out = true;  // still in the foreground with the browser: opened
    return r;
  };
  EXPECT_TRUE(opener.open("file:///x"));
}

TEST(LpPrintAction, PrintsWithLpOrSaysPrintingIsNotAvailable) {
  test::FakeProcessRunner runner;
  std::optional<std::string> lp;
  // The lookup reads lp by reference, so setting it later makes printing available on the same
  // object. The answer must not be stored at construction.
  LpPrintAction print(runner, [&](std::string_view) { return lp; });
  std::string error;
  EXPECT_FALSE(print.available());
  EXPECT_FALSE(print.print_file("/tmp/a.html", &error));
  EXPECT_NE(error.find("not available"), std::string::npos);
  EXPECT_TRUE(runner.calls.empty());

  lp = "/usr/bin/lp";
  EXPECT_TRUE(print.available());
  // The name begins with a hyphen, and the "--" in front of it stops lp from reading it as
  // options.
  EXPECT_TRUE(print.print_file("-rf.html"));
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0].program, "/usr/bin/lp");
  EXPECT_EQ(runner.calls[0].args, (std::vector<std::string>{"--", "-rf.html"}));
}

// ---- one real conversion ----

TEST(ChromiumEndToEnd, ConvertsATinyPageToPdf) {
  const std::string browser = "/usr/bin/chromium";
  // The test needs a real browser and is skipped, not failed, where none is installed.
  if (!is_executable_file(browser)) GTEST_SKIP() << "no " << browser;
  TempDir tmp;
  const fs::path folder = report_temp_folder(tmp.path);
  PdfJob job;
  job.kind = PdfJob::Kind::patient;
  job.browser = browser;
  job.target = tmp.path / "Test_Patient.pdf";
  job.source_page =
      write_report_page(folder, kPdfPagePrefix,
                        "<!doctype html><html><head><meta charset='utf-8'><title>t</title></head>"
                        "<body><h1>Laboratoriya natijalari</h1><p>Иванов Иван — HGB 135 g/L</p></body></html>");
  job.profile_dir = make_profile_folder(folder, kPdfProfilePrefix);
  job.fallback_text = "PDF yaratilmadi";
  job.as_root = running_as_root();
  const auto t0 = std::chrono::steady_clock::now();
  const PdfOutcome o = run_pdf_conversion(job, system_process_runner());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_GE(fs::file_size(job.target), kMinPdfBytes);
  EXPECT_EQ(read_text(job.target).substr(0, 5), "%PDF-");
  // The mask can be read only by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the expected mode is 0644; there was no earlier file whose mode could carry over.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(job.target), 0666u & ~mask);  // as if the user had saved it
  EXPECT_TRUE(names_in(folder).empty());
  // The private folder itself remains, emptied. Upper case sorts before lower case, so the PDF
  // comes first.
  EXPECT_EQ(names_in(tmp.path), (std::vector<std::string>{"Test_Patient.pdf", folder.filename().string()}));
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("chromium conversion: %.2f s\n", seconds);
}

}  // namespace
}  // namespace vx
