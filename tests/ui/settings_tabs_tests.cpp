// The analyzer and system tabs of both settings windows, built into plain frames over a test
// application, and the full settings window opened from the real main window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <asio.hpp>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app_fixture.hpp"
#include "app_test_access.hpp"
#include "common/json_io.hpp"
#include "common/prefs.hpp"
#include "dialog_catcher.hpp"
#include "typing.hpp"
#include "ui/main_window.hpp"
#include "ui/settings/analyzer_tab.hpp"
#include "ui/settings/full_settings_window.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui/settings/system_tab.hpp"
#include "link/listener.hpp"

using namespace vx;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// A port the system chose and let go again.
std::uint16_t free_loopback_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

enum class Tab { analyzer, full_analyzer, system, full_system };

// A spin box's text replaced key by key, each key through the box's own checks.
void type_keys(QAbstractSpinBox* box, const QString& text) {
  box->selectAll();
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
  QApplication::sendEvent(box, &del);
  for (QChar c : text) {
    QKeyEvent ev(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(box, &ev);
  }
}

struct SettingsTabs : ::testing::Test, test::AppSeams {
  test::HeldTasks held;  // the connection tests' workers run when the test says
  std::unique_ptr<VexalLISApp> app;
  std::vector<std::unique_ptr<QWidget>> frames;

  // Listeners bind the port the settings name.
  void SetUp() override {
    dir.create();
    AppDeps d = deps();
    d.listener_options.bind_any_port_for_tests = false;
    d.background = &held;
    app = std::make_unique<VexalLISApp>(d);
    finish_work();  // the credential store's first answer
  }
  // The held workers run, and what they posted runs on the window thread.
  void finish_work() {
    held.run_all();
    sched.run_due();
    QApplication::processEvents();
  }
  void TearDown() override {
    frames.clear();
    app.reset();
  }
  QWidget* open(Tab tab) {
    auto frame = std::make_unique<QWidget>();
    frame->resize(1366, 768);
    switch (tab) {
      case Tab::analyzer: build_analyzer_tab(frame.get(), *app, frame.get()); break;
      case Tab::full_analyzer: build_full_analyzer_tab(frame.get(), *app, frame.get()); break;
      case Tab::system: build_system_tab(frame.get(), *app, frame.get()); break;
      case Tab::full_system: build_full_system_tab(frame.get(), *app, frame.get()); break;
    }
    frames.push_back(std::move(frame));
    return frames.back().get();
  }
  template <class W>
  static W* find(QWidget* frame, const char* name) {
    W* w = frame->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  static QLineEdit* field(QWidget* f, const char* name) {
    return find<QLineEdit>(f, (std::string(name).find('.') == std::string::npos ? "Analyzer.Field." + std::string(name)
                                                                                : std::string(name))
                                  .c_str());
  }
  static void click(QWidget* f, const char* name) { find<QPushButton>(f, name)->click(); }
  static QString status(QWidget* f) { return find<QLabel>(f, "Analyzer.Status")->text(); }
  // The stored preferences beyond the keys every preferences file holds.
  ojson prefs() {
    ojson p = read_json_with_defaults(dir.prefs_file(), ojson::object());
    for (const auto& [key, value] : prefs_base_defaults().items()) p.erase(key);
    return p;
  }
  void set_language(const char* code) { app->set_language(code); }
};

}  // namespace

// One model behind every window: a value typed in one tab shows at once in the others, and the
// application's own changes (the save settles the bind address) show in every field.
TEST_F(SettingsTabs, FieldsAreBoundBothWaysToTheWindowVariables) {
  QWidget* cc = open(Tab::analyzer);
  QWidget* full = open(Tab::full_analyzer);
  QWidget* sys = open(Tab::system);
  QWidget* full_sys = open(Tab::full_system);

  type(field(cc, "port"), QStringLiteral("5123"));
  EXPECT_EQ(AppTestAccess::vars(*app).port, "5123");
  EXPECT_EQ(field(full, "port")->text(), QStringLiteral("5123"));
  type(field(full, "analyzer_ip"), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(field(cc, "analyzer_ip")->text(), QStringLiteral("127.0.0.1"));
  type(field(full_sys, "System.Field.django_url"), QStringLiteral("https://lab.example/api/lis/result/"));
  EXPECT_EQ(field(sys, "System.Field.django_url")->text(), QStringLiteral("https://lab.example/api/lis/result/"));
  find<QCheckBox>(sys, "System.Check.save_jsonl")->click();
  EXPECT_FALSE(AppTestAccess::vars(*app).save_jsonl);
  EXPECT_FALSE(find<QCheckBox>(full_sys, "System.Check.save_jsonl")->isChecked());

  type(field(cc, "bind_ip"), QStringLiteral("192.168.1.10"));
  click(cc, "Analyzer.SaveNetwork");
  EXPECT_EQ(field(cc, "bind_ip")->text(), QStringLiteral("0.0.0.0"));
  EXPECT_EQ(field(full, "bind_ip")->text(), QStringLiteral("0.0.0.0"));
  EXPECT_EQ(app->config().port, 5123);

  // A closed window's fields stop watching.
  const std::size_t watching = app->settings_vars().watchers();
  frames.erase(frames.begin());  // the control center's analyzer tab
  EXPECT_EQ(app->settings_vars().watchers(), watching - 8);
}

// Save connection settings: the three reconnect keys (control center only), then the listener
// settings; refused settings leave the file and the status line as they were.
TEST_F(SettingsTabs, SaveConnectionSettingsWritesItsKeysAndRefusesABadPort) {
  QWidget* cc = open(Tab::analyzer);
  const QString before = status(cc);
  const std::string config_before = read_text(dir.config_file());
  find<QCheckBox>(cc, "Analyzer.AutoReconnect")->setChecked(false);
  find<ArrowSpin>(cc, "Analyzer.RetrySeconds")->set_value_text(QStringLiteral("45"));
  type(field(cc, "port"), QStringLiteral("70000"));
  click(cc, "Analyzer.SaveNetwork");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.last().title, "Port xato");
  EXPECT_EQ(read_text(dir.config_file()), config_before);
  EXPECT_EQ(status(cc), before);
  EXPECT_EQ(prefs(), (ojson{{"auto_reconnect", false}, {"auto_retry_worklist", true}, {"worklist_retry_seconds", 45}}));

  type(field(cc, "port"), QStringLiteral("5124"));
  click(cc, "Analyzer.SaveNetwork");
  EXPECT_EQ(status(cc), QStringLiteral("Sozlamalar saqlandi."));
  EXPECT_NE(read_text(dir.config_file()).find("\"port\": 5124"), std::string::npos);

  // The full settings window's save writes no preference.
  fs::remove(dir.prefs_file());
  QWidget* full = open(Tab::full_analyzer);
  type(field(full, "port"), QStringLiteral("5125"));
  click(full, "Analyzer.SaveNetwork");
  EXPECT_EQ(status(full), QStringLiteral("Sozlamalar saqlandi."));
  EXPECT_FALSE(fs::exists(dir.prefs_file()));
  EXPECT_EQ(app->config().port, 5125);
}

// A restart makes a new listener on the port the field holds now; the status reads the
// listener's own state.
TEST_F(SettingsTabs, RestartMakesANewListenerOnTheNewPort) {
  for (Tab tab : {Tab::analyzer, Tab::full_analyzer}) {
    SCOPED_TRACE(tab == Tab::analyzer ? "control center" : "full settings");
    QWidget* f = open(tab);
    type(field(f, "bind_ip"), QStringLiteral("127.0.0.1"));
    const std::uint16_t first = free_loopback_port();
    type(field(f, "port"), QString::number(first));
    click(f, "Analyzer.Restart");
    ASSERT_TRUE(app->server_running()) << (messages.empty() ? "" : messages.last().text);
    VexalLISServer* old = AppTestAccess::server(*app);
    EXPECT_EQ(old->port(), first);
    EXPECT_EQ(status(f), tab == Tab::analyzer ? QStringLiteral("LIS listener ishlayapti · Apparat ulanishi kutilmoqda")
                                              : QStringLiteral("Ishlayapti"));

    const std::uint16_t second = free_loopback_port();
    type(field(f, "port"), QString::number(second));
    click(f, "Analyzer.Restart");
    ASSERT_TRUE(app->server_running());
    EXPECT_NE(AppTestAccess::server(*app), old);
    EXPECT_EQ(AppTestAccess::server(*app)->port(), second);
    EXPECT_EQ(app->config().port, second);
    asio::io_context io;
    tcp::socket s(io);
    asio::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), second), ec);
    EXPECT_FALSE(ec) << ec.message();

    // A refused port: its box, and the running listener is left serving, as the status says.
    VexalLISServer* serving = AppTestAccess::server(*app);
    for (const char* bad : {"0", "65536", "70000"}) {
      type(field(f, "port"), QString::fromLatin1(bad));
      click(f, "Analyzer.Restart");
      EXPECT_EQ(messages.last().title, "Port xato");
      EXPECT_TRUE(app->server_running()) << bad;
      EXPECT_EQ(AppTestAccess::server(*app), serving);
      EXPECT_EQ(status(f), tab == Tab::analyzer
                               ? QStringLiteral("LIS listener ishlayapti · Apparat ulanishi kutilmoqda")
                               : QStringLiteral("Ishlayapti"));
    }
    tcp::socket still(io);
    still.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), second), ec);
    EXPECT_FALSE(ec) << ec.message();
    app->stop_server();
  }
}

// The connection test runs on a worker and reports on the status line; a missing address or port
// reports at once, in the language current at that moment.
TEST_F(SettingsTabs, ConnectionTestReportsOpenClosedTimedOutAndMissing) {
  set_language("en");
  AppTestAccess::push_timeouts(*app).connection_test_s = 0.2;
  QWidget* cc = open(Tab::analyzer);
  QWidget* full = open(Tab::full_analyzer);
  type(field(cc, "analyzer_ip"), QString());
  for (const char* port : {"", "0", "-1", "abc", "65536", "70000", "5100"}) {
    type(field(cc, "analyzer_port"), QString::fromLatin1(port));
    if (std::string(port) == "5100") type(field(cc, "analyzer_ip"), QString());
    click(cc, "Analyzer.Test");
    EXPECT_EQ(status(cc), QStringLiteral("Analyzer IP or push port is not configured.")) << port;
    click(full, "Analyzer.Test");
    EXPECT_EQ(status(full),
              QStringLiteral("Analyzer IP yoki push port kiritilmagan. Qabul listeneri baribir ishlaydi."));
  }

  asio::io_context io;
  tcp::acceptor open_port(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const QString where = QStringLiteral("127.0.0.1:") + QString::number(open_port.local_endpoint().port());
  type(field(cc, "analyzer_ip"), QStringLiteral("127.0.0.1"));
  type(field(cc, "analyzer_port"), QString::number(open_port.local_endpoint().port()));
  click(cc, "Analyzer.Test");
  click(full, "Analyzer.Test");
  EXPECT_EQ(held.tasks.size(), 2u);  // on workers, not on the window thread
  finish_work();
  EXPECT_EQ(status(cc), QStringLiteral("TCP connection opened: ") + where);
  EXPECT_EQ(status(full), QStringLiteral("TCP aloqa ochildi: ") + where);

  type(field(cc, "analyzer_port"), QString::number(free_loopback_port()));  // nothing listens
  click(cc, "Analyzer.Test");
  click(full, "Analyzer.Test");
  finish_work();
  EXPECT_TRUE(status(cc).startsWith(QStringLiteral("TCP connection failed: ")));
  EXPECT_TRUE(status(full).startsWith(QStringLiteral("TCP tekshiruv: ")));
  EXPECT_GT(status(cc).size(), QStringLiteral("TCP connection failed: ").size());

  // A peer that never completes the handshake: the attempt runs out after its time-out.
  tcp::acceptor full_queue(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full_queue.listen(0);
  tcp::socket waiting(io);
  waiting.connect(full_queue.local_endpoint());  // never accepted: the queue of one is full
  type(field(cc, "analyzer_port"), QString::number(full_queue.local_endpoint().port()));
  click(cc, "Analyzer.Test");
  finish_work();
  EXPECT_EQ(status(cc), QStringLiteral("TCP connection failed: timed out"));

  // An answer that comes after the window closed changes nothing.
  type(field(cc, "analyzer_port"), QString::number(open_port.local_endpoint().port()));
  click(cc, "Analyzer.Test");
  frames.clear();
  finish_work();
}

// The worklist box: three protocols, starting at the stored one, else HL7_MLLP; the default test
// code trimmed or CBC; the control center's save also writes the reconnect keys.
TEST_F(SettingsTabs, WorklistSaveStoresTheChosenProtocol) {
  DialogCatcher dialogs;
  QWidget* cc = open(Tab::analyzer);
  auto* protocol = find<QComboBox>(cc, "Analyzer.Worklist.Protocol");
  QStringList offered;
  for (int i = 0; i < protocol->count(); ++i) offered << protocol->itemText(i);
  EXPECT_EQ(offered, (QStringList{"HL7_MLLP", "HL7_PLAIN", "ASTM"}));
  EXPECT_EQ(protocol->currentText(), QStringLiteral("HL7_MLLP"));  // nothing stored
  type(find<QLineEdit>(cc, "Analyzer.Worklist.DefaultTest"), QStringLiteral("  "));
  click(cc, "Analyzer.Worklist.Save");
  EXPECT_EQ(prefs(), (ojson{{"auto_reconnect", true},
                            {"auto_retry_worklist", true},
                            {"worklist_retry_seconds", 10},
                            {"worklist_protocol", "HL7_MLLP"},
                            {"worklist_default_test", "CBC"}}));
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Sozlamalar saqlandi."));
  EXPECT_EQ(dialogs.seen[0].parent, cc);

  fs::remove(dir.prefs_file());
  QWidget* full = open(Tab::full_analyzer);
  auto* p2 = find<QComboBox>(full, "Analyzer.Worklist.Protocol");
  EXPECT_EQ(p2->count(), 3);
  p2->setCurrentIndex(p2->findData(QStringLiteral("ASTM")));
  type(find<QLineEdit>(full, "Analyzer.Worklist.DefaultTest"), QStringLiteral(" diff "));
  click(full, "Analyzer.Worklist.Save");
  EXPECT_EQ(prefs(), (ojson{{"worklist_protocol", "ASTM"}, {"worklist_default_test", "diff"}}));
  // The next build starts from what was stored.
  EXPECT_EQ(find<QComboBox>(open(Tab::analyzer), "Analyzer.Worklist.Protocol")->currentText(), QStringLiteral("ASTM"));
  // An empty or unknown stored value starts at HL7_MLLP.
  save_prefs(dir, ojson{{"worklist_protocol", ""}});
  EXPECT_EQ(find<QComboBox>(open(Tab::analyzer), "Analyzer.Worklist.Protocol")->currentText(),
            QStringLiteral("HL7_MLLP"));
}

// The history: 150 newest events in the control center, 100 in the full settings window, newest
// first; Refresh reads the file again.
TEST_F(SettingsTabs, HistoryShowsTheNewestEventsNewestFirst) {
  ojson store{{"version", 1}, {"items", ojson::object()}, {"history", ojson::array()}};
  for (int i = 1; i <= 500; ++i)
    store["history"].push_back(ojson{{"updated_at", "t" + std::to_string(i)},
                                     {"event", "queued"},
                                     {"sample_id", "S" + std::to_string(i)},
                                     {"patient_name", "P"}});
  write_json_atomic(dir.worklist_file(), store);
  QWidget* cc = open(Tab::analyzer);
  QWidget* full = open(Tab::full_analyzer);
  const QStringList a = find<QPlainTextEdit>(cc, "Analyzer.History")->toPlainText().split(QLatin1Char('\n'));
  const QStringList b = find<QPlainTextEdit>(full, "Analyzer.History")->toPlainText().split(QLatin1Char('\n'));
  ASSERT_EQ(a.size(), 150);
  ASSERT_EQ(b.size(), 100);
  EXPECT_EQ(a.front(), QStringLiteral("t500  queued  S500  P"));
  EXPECT_EQ(a.back(), QStringLiteral("t351  queued  S351  P"));
  EXPECT_EQ(b.back(), QStringLiteral("t401  queued  S401  P"));

  store["history"].push_back(ojson{{"updated_at", "t501"}, {"event", "pushed"}, {"sample_id", "S501"}});
  write_json_atomic(dir.worklist_file(), store);
  click(cc, "Analyzer.Refresh");
  EXPECT_TRUE(
      find<QPlainTextEdit>(cc, "Analyzer.History")->toPlainText().startsWith(QStringLiteral("t501  pushed  S501  \n")));
}

// The Auto Print box writes both keys at every change; the full settings window has none.
TEST_F(SettingsTabs, AutoPrintWritesBothKeysAtEveryChange) {
  save_prefs(dir, ojson{{"auto_print_delay_ms", "abc"}});
  QWidget* cc = open(Tab::analyzer);
  auto* delay = find<ArrowSpin>(cc, "Analyzer.AutoPrintDelay");
  EXPECT_EQ(delay->value_text(), QStringLiteral("2600"));
  find<QCheckBox>(cc, "Analyzer.AutoPrint")->click();
  EXPECT_EQ(prefs()["auto_print_results"], true);
  EXPECT_EQ(prefs()["auto_print_delay_ms"], 2600);
  delay->stepUp();
  EXPECT_EQ(prefs()["auto_print_delay_ms"], 2800);
  EXPECT_EQ(prefs()["auto_print_results"], true);

  QWidget* full = open(Tab::full_analyzer);
  EXPECT_EQ(full->findChild<QWidget*>(QStringLiteral("Analyzer.AutoPrintBox")), nullptr);
  EXPECT_EQ(full->findChild<QWidget*>(QStringLiteral("Analyzer.AutoReconnect")), nullptr);
}

// The number fields take what is typed, keystroke by keystroke; the saves store it by their rules:
// the retry interval as typed, the delay cut to a whole number and clamped to 800..15000.
TEST_F(SettingsTabs, TypedNumbersAreTakenAsTypedAndStoredByTheirRules) {
  DialogCatcher dialogs;  // the worklist save's box
  QWidget* cc = open(Tab::analyzer);
  auto* delay = find<ArrowSpin>(cc, "Analyzer.AutoPrintDelay");
  auto* retry = find<ArrowSpin>(cc, "Analyzer.RetrySeconds");
  struct Case {
    const char* typed;
    ojson stored;  // null: nothing written
  };
  const Case delays[] = {{"20000", 15000}, {"100", 800}, {"1234.9", 1234}, {"2600", 2600}, {"abc", nullptr}};
  for (const Case& c : delays) {
    SCOPED_TRACE(c.typed);
    fs::remove(dir.prefs_file());
    type_keys(delay, QString::fromLatin1(c.typed));
    EXPECT_EQ(delay->value_text(), QString::fromLatin1(c.typed));  // every keystroke kept
    QKeyEvent ret(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(delay, &ret);
    if (c.stored.is_null())
      EXPECT_FALSE(fs::exists(dir.prefs_file()));
    else
      EXPECT_EQ(prefs()["auto_print_delay_ms"], c.stored);
  }
  const Case retries[] = {{"400", 400}, {"3", 3}, {"45", 45}, {"4.5", nullptr}, {"x", nullptr}};
  for (const Case& c : retries) {
    SCOPED_TRACE(c.typed);
    fs::remove(dir.prefs_file());
    type_keys(retry, QString::fromLatin1(c.typed));
    EXPECT_EQ(retry->value_text(), QString::fromLatin1(c.typed));
    click(cc, "Analyzer.Worklist.Save");
    if (c.stored.is_null())
      EXPECT_FALSE(fs::exists(dir.prefs_file()));
    else
      EXPECT_EQ(prefs()["worklist_retry_seconds"], c.stored);
  }
  // 400 is shown as 300 the next time the tab is built; the arrows keep to the range.
  save_prefs(dir, ojson{{"worklist_retry_seconds", 400}});
  auto* again = find<ArrowSpin>(open(Tab::analyzer), "Analyzer.RetrySeconds");
  EXPECT_EQ(again->value_text(), QStringLiteral("300"));
  again->stepUp();
  EXPECT_EQ(again->value_text(), QStringLiteral("300"));
}

// Every settings save writes the result list settings (through the main window's hook), also one
// the listener settings refuse; refused settings themselves are not stored.
TEST_F(SettingsTabs, ARefusedSaveStillWritesTheResultListSettings) {
  int written = 0;
  app->on_settings_saved = [&] { ++written; };
  const std::string config_before = read_text(dir.config_file());
  struct Case {
    Tab tab;
    const char* button;
    const char* field;
    const char* value;
    const char* title;
  };
  const Case cases[] = {{Tab::analyzer, "Analyzer.SaveNetwork", "port", "70000", "Port xato"},
                        {Tab::full_analyzer, "Analyzer.SaveNetwork", "analyzer_port", "65536", "Analyzer port xato"},
                        {Tab::system, "System.Save", "System.Field.raw_days", "-1", "Raw kun xato"},
                        {Tab::full_system, "System.Save", "System.Field.raw_days", "abc", "Raw kun xato"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button + std::string(" ") + c.value);
    QWidget* f = open(c.tab);
    type(field(f, c.field), QString::fromLatin1(c.value));
    const int was = written;
    const std::size_t boxes = messages.boxes.size();
    click(f, c.button);
    finish_work();
    EXPECT_EQ(written, was + 1);
    ASSERT_EQ(messages.boxes.size(), boxes + 1);  // its own box, once
    EXPECT_EQ(messages.last().title, c.title);
    EXPECT_EQ(read_text(dir.config_file()), config_before);
    AppTestAccess::vars(*app) = settings_input_from(app->config());
  }
}

// With no credential store answering, the System tab's box says the typed token lasts for this
// session only, in the window's language; the save itself never waits for the store.
TEST_F(SettingsTabs, SystemSaveSaysWhenTheTokenIsKeptForThisSessionOnly) {
  secrets.available = false;
  const std::pair<const char*, const char*> cases[] = {
      {"uz",
       "Sozlamalar saqlandi. Himoyalangan saqlash joyi javob bermadi: web token faqat shu seans davomida saqlanadi."},
      {"en", "Settings saved. No credential store answered: the web token is kept for this session only."}};
  int n = 0;
  for (auto [lang, text] : cases) {
    SCOPED_TRACE(lang);
    set_language(lang);
    DialogCatcher dialogs;
    QWidget* f = open(Tab::system);
    type(field(f, "System.Field.django_token"), QStringLiteral("tok-%1").arg(++n));
    const int writes = secrets.writes;
    click(f, "System.Save");
    EXPECT_EQ(secrets.writes, writes);  // on a worker
    finish_work();
    EXPECT_EQ(secrets.writes, writes + 1);
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].what, QString::fromUtf8(text));
  }
  // The store answers again: the plain text.
  secrets.available = true;
  DialogCatcher dialogs;
  QWidget* f = open(Tab::system);
  click(f, "System.Save");
  finish_work();
  ASSERT_EQ(dialogs.seen.size(), 1u);
  EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Settings saved."));
}

// The analyzer tab's status says what the last save did: kept for this session only while no
// credential store answers, and plainly saved once one takes the token again.
TEST_F(SettingsTabs, AnalyzerSaveSaysWhatTheLastSaveDidWithTheToken) {
  secrets.available = false;
  set_language("uz");
  {
    DialogCatcher dialogs;
    QWidget* system = open(Tab::system);
    type(field(system, "System.Field.django_token"), QStringLiteral("tok-1"));
    click(system, "System.Save");
    finish_work();
  }
  QWidget* f = open(Tab::analyzer);
  const struct {
    bool store_answers;
    const char* text;
  } cases[] = {
      {false,
       "Sozlamalar saqlandi. Himoyalangan saqlash joyi javob bermadi: web token faqat shu seans davomida saqlanadi."},
      {true, "Sozlamalar saqlandi."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store_answers);
    secrets.available = c.store_answers;
    click(f, "Analyzer.SaveNetwork");
    finish_work();
    EXPECT_EQ(status(f), QString::fromUtf8(c.text));
  }
}

// The token is typed into a password field and kept in the credential store: never in the
// configuration file, the log or a box.
TEST_F(SettingsTabs, SystemSaveKeepsTheTokenOutOfFilesLogsAndBoxes) {
  for (Tab tab : {Tab::system, Tab::full_system}) {
    DialogCatcher dialogs;
    QWidget* f = open(tab);
    QLineEdit* token = field(f, "System.Field.django_token");
    EXPECT_EQ(token->echoMode(), QLineEdit::Password);
    const QString secret = tab == Tab::system ? QStringLiteral("tok-Secret-1") : QStringLiteral("tok-Secret-2");
    type(token, secret);
    EXPECT_NE(token->displayText(), secret);
    type(field(f, "System.Field.raw_days"), QStringLiteral("-1"));
    click(f, "System.Save");
    EXPECT_EQ(messages.last().title, "Raw kun xato");
    EXPECT_TRUE(dialogs.seen.empty());
    EXPECT_FALSE(secrets.entries.count(TOKEN_SECRET_KEY) && secrets.entries[TOKEN_SECRET_KEY] == secret.toStdString());

    type(field(f, "System.Field.raw_days"), QStringLiteral("0"));
    click(f, "System.Save");
    EXPECT_TRUE(dialogs.seen.empty());  // the store is written on a worker; the box follows its answer
    finish_work();
    ASSERT_EQ(dialogs.seen.size(), 1u);
    EXPECT_EQ(dialogs.seen[0].what, QStringLiteral("Sozlamalar saqlandi."));
    EXPECT_EQ(secrets.entries[TOKEN_SECRET_KEY], secret.toStdString());
    EXPECT_EQ(app->config().max_raw_days, 0);
    EXPECT_EQ(read_text(dir.config_file()).find(secret.toStdString()), std::string::npos);
    EXPECT_EQ(app->log_view().text().find(secret.toStdString()), std::string::npos);
    for (const auto& box : messages.boxes) EXPECT_EQ(box.text.find(secret.toStdString()), std::string::npos);
  }
}
