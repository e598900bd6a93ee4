// One patient's print and PDF from the windows that show one patient (the patient card, the
// patient registry, the advanced editor), on the real main window with a fake browser: the print
// page of that patient alone, the classic list's selection that Ctrl+C copies afterwards, the save
// dialog with the patient's name, the headless conversion's arguments and time-out, and every
// dialog and box over the window whose button was pressed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_test_access.hpp"
#include "held_window.hpp"
#include "reports/print_actions.hpp"
#include "ui/dashboard.hpp"
#include "ui/main_window.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/registry_window.hpp"
#include "ui/result_list_widget.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Every modal dialog answered as it shows: a save dialog gets `answer` (cancelled when none),
// a message box is closed. Each is noted with its parent, title and text (a save dialog: the
// proposed file name and its filters).
struct Answerer {
  struct Seen {
    QWidget* parent;
    QString kind, title, text, filters;
  };
  std::vector<Seen> seen;
  std::optional<fs::path> answer;
  QTimer poll;
  Answerer() {
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [this] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* fd = qobject_cast<QFileDialog*>(modal)) {
        seen.push_back({fd->parentWidget(), QStringLiteral("save"), fd->windowTitle(),
                        QFileInfo(fd->selectedFiles().value(0)).fileName(), fd->nameFilters().join(QLatin1Char(';'))});
        if (!answer) return fd->reject();
        fd->selectFile(QString::fromStdString(answer->string()));
        QMetaObject::invokeMethod(fd, "accept");  // a protected slot
      } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.push_back({box->parentWidget(), QStringLiteral("box"), box->windowTitle(), box->text(), {}});
        box->done(QMessageBox::Ok);
      }
    });
    poll.start();
  }
};

struct PatientPrint : ::testing::Test, test::HeldWindowSeams {
  test::FakeUrlOpener pages_opened;
  test::FakeBrowserLocator browsers;
  test::FakeProcessRunner runner;
  test::HeldTasks work;
  test::FakeClipboardSink* clipboard = nullptr;
  int main_dialog_asked = 0;
  Answerer answers;  // from the start: a box nobody expects is noted, never left open

  void SetUp() override {
    dir.create();
    fs::create_directories(tmp.path / "pages");
    build_window();
    window->resize(1400, 860);
    window->show();
    app->set_printing(std::make_unique<PrintActions>(PrintServices{messages, pages_opened, browsers, runner, sched,
                                                                   work, clock, tmp.path / "pages"}),
                      [this](const SaveFileRequest&) -> std::optional<fs::path> {
                        ++main_dialog_asked;
                        return std::nullopt;
                      });
    auto sink = std::make_shared<test::FakeClipboardSink>();
    clipboard = sink.get();
    app->set_clipboard(sink);
    for (const auto& [key, name] : {std::pair{"S1", "Test Patient, 2"}, std::pair{"S2", "Boshqa Bemor"}}) {
      AppTestAccess::sessions(*app).emplace(
          key, ojson{{"key", key},
                     {"patient_name", name},
                     {"sample_id", key},
                     {"last_timestamp", "2026-01-10 09:00:00"},
                     {"rows", ojson::array({ojson{{"test_code", "WBC"}, {"test_name", "WBC"}, {"value", "5.2"}}})}});
    }
    app->rebuild_result_tree();
    app->dashboard_refresh();
    ASSERT_TRUE(window->result_list()->select_key("S2"));  // an earlier selection the print must not take
  }

  // The window of each kind for S1, with its print and PDF buttons.
  struct Opened {
    QWidget* window = nullptr;
    QPushButton* print = nullptr;
    QPushButton* pdf = nullptr;
  };
  Opened open(const std::string& kind) {
    Opened o;
    if (kind == "card") {
      window->open_patient_card("S1", window->dashboard());
      o.window = window->card_window("S1");
    } else if (kind == "registry") {
      window->open_registry();
      RegistryWindow* r = window->registry_window();
      for (int i = 0; r && i < r->tree()->topLevelItemCount(); ++i)
        if (r->tree()->topLevelItem(i)->data(0, Qt::UserRole).toString() == QStringLiteral("S1"))
          r->tree()->setCurrentItem(r->tree()->topLevelItem(i));
      o.window = r;
    } else {
      o.window = window->open_patient_editor("S1", window->dashboard());
    }
    if (!o.window) return o;
    const QString prefix = kind == "registry" ? QStringLiteral("registry_") : QString::fromStdString(kind + "_");
    o.print = o.window->findChild<QPushButton*>(prefix + QStringLiteral("print"));
    o.pdf = o.window->findChild<QPushButton*>(prefix + QStringLiteral("pdf"));
    return o;
  }

  static std::string read_page(const std::string& uri) {
    std::ifstream in(uri.substr(std::string("file://").size()));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string arg_after(const std::vector<std::string>& args, const std::string& prefix) {
    for (const std::string& a : args)
      if (a.rfind(prefix, 0) == 0) return a.substr(prefix.size());
    return {};
  }
};

const char* const kWindows[] = {"card", "registry", "editor"};

TEST_F(PatientPrint, PrintGoesTheSinglePatientWayAndLeavesThePatientSelectedForTheCopy) {
  for (const std::string kind : kWindows) {
    SCOPED_TRACE(kind);
    const Opened o = open(kind);
    ASSERT_TRUE(o.window && o.print);
    ASSERT_TRUE(window->result_list()->select_key("S2"));
    pages_opened.opened.clear();
    answers.seen.clear();
    o.print->click();
    work.run_all();
    sched.run_due();
    EXPECT_TRUE(answers.seen.empty());
    ASSERT_EQ(pages_opened.opened.size(), 1u);
    const std::string& uri = pages_opened.opened[0];
    EXPECT_NE(uri.find("/vexal_design_print_"), std::string::npos) << uri;
    const std::string page = read_page(uri);
    EXPECT_NE(page.find("final-print-fix"), std::string::npos);
    EXPECT_NE(page.find("Test Patient, 2"), std::string::npos);
    EXPECT_EQ(page.find("Boshqa Bemor"), std::string::npos);  // that patient alone
    EXPECT_EQ(window->result_list()->selected_keys(), std::vector<std::string>{"S1"});

    // Ctrl+C in the main window copies the printed patient's report.
    clipboard->payload.clear();
    messages.boxes.clear();
    QKeyEvent ctrl_c(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(window.get(), &ctrl_c);
    QApplication::processEvents();
    ASSERT_EQ(messages.boxes.size(), 1u);
    EXPECT_EQ(messages.last().text, "Saqlandi");
    EXPECT_NE(clipboard->payload.find("Test Patient, 2"), std::string::npos);
    EXPECT_EQ(clipboard->payload.find("Boshqa Bemor"), std::string::npos);

    // A browser that cannot be opened says so over the window whose button was pressed.
    pages_opened.fail = true;
    messages.boxes.clear();
    o.print->click();
    work.run_all();
    sched.run_due();
    pages_opened.fail = false;
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].parent, o.window);
    EXPECT_EQ(answers.seen[0].title, QStringLiteral("Print xato"));
    EXPECT_TRUE(messages.empty());
    o.window->close();
    QApplication::processEvents();
  }
}

TEST_F(PatientPrint, PdfSavesThePatientWithItsNameTextsAndTimeOutOverItsWindow) {
  for (const std::string kind : kWindows) {
    SCOPED_TRACE(kind);
    const Opened o = open(kind);
    ASSERT_TRUE(o.window && o.pdf);
    const fs::path target = tmp.path / (kind + ".pdf");
    std::vector<std::string> args;
    std::int64_t timeout = 0;
    runner.calls.clear();
    runner.on_run = [&](const ProcessRequest& r) {
      ProcessResult res;
      res.started = res.exited = true;
      res.exit_code = 0;
      args = r.args;
      timeout = r.timeout_ms;
      return res;  // no file written: the conversion fails without a word from the browser
    };
    answers.seen.clear();
    answers.answer = target;
    o.pdf->click();
    ASSERT_EQ(answers.seen.size(), 1u);
    EXPECT_EQ(answers.seen[0].kind, QStringLiteral("save"));
    EXPECT_EQ(answers.seen[0].parent, o.window);
    EXPECT_EQ(answers.seen[0].title, QStringLiteral("PDF saqlash"));
    EXPECT_EQ(answers.seen[0].text, QStringLiteral("Test_Patient_2.pdf"));
    EXPECT_EQ(answers.seen[0].filters, QStringLiteral("PDF (*.pdf)"));
    ASSERT_EQ(work.run_all(), 1u);
    sched.run_due();
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(timeout, 90'000);
    ASSERT_GE(args.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(args.begin(), args.begin() + 4)),
              (std::vector<std::string>{"--headless", "--disable-gpu", "--disable-dev-shm-usage",
                                        "--allow-file-access-from-files"}));
    EXPECT_NE(args.back().find("/vexal_pdf_"), std::string::npos) << args.back();
    EXPECT_NE(arg_after(args, "--user-data-dir=").find("vexal_pdf_profile_"), std::string::npos);
    ASSERT_EQ(answers.seen.size(), 2u);
    EXPECT_EQ(answers.seen[1].parent, o.window);
    EXPECT_EQ(answers.seen[1].title, QStringLiteral("PDF saqlash"));
    EXPECT_EQ(answers.seen[1].text, QStringLiteral("PDF yaratilmadi"));

    // What the browser says is cut to 800 characters; a file of 1,000 bytes is a saved PDF.
    runner.on_run = [&](const ProcessRequest&) {
      ProcessResult res;
      res.started = res.exited = true;
      res.exit_code = 1;
      res.err = std::string(900, 'x');
      return res;
    };
    o.pdf->click();
    work.run_all();
    sched.run_due();
    ASSERT_EQ(answers.seen.size(), 4u);
    EXPECT_EQ(answers.seen[3].text, QString(800, QLatin1Char('x')));
    runner.on_run = [&](const ProcessRequest& r) {
      std::ofstream(arg_after(r.args, "--print-to-pdf=")) << std::string(1000, '%');
      ProcessResult res;
      res.started = res.exited = true;
      res.exit_code = 0;
      return res;
    };
    o.pdf->click();
    work.run_all();
    sched.run_due();
    ASSERT_EQ(answers.seen.size(), 6u);
    EXPECT_EQ(answers.seen[5].parent, o.window);
    EXPECT_EQ(answers.seen[5].text, QString::fromStdString("PDF fayl saqlandi:\n" + target.string()));
    EXPECT_EQ(fs::file_size(target), 1000u);
    EXPECT_EQ(main_dialog_asked, 0);
    EXPECT_TRUE(messages.empty());
    o.window->close();
    QApplication::processEvents();
  }
}

}  // namespace
}  // namespace vx
