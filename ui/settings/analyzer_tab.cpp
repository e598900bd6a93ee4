/*
 * Builds the analyzer tab for two windows, the control center and the full settings window, from
 * one class whose flag picks the wording, the controls and the calls. The connection fields work
 * on the application's shared settings variables and are saved by the application, while the
 * reconnect, worklist and auto print values are read from the preferences when the tab is built
 * and written by their own save methods. Button handlers run those saves, the server restart, the
 * connection test and the sending of an order. Answers that may come after the tab has closed go
 * through a guarded pointer to the status label.
 */
#include "ui/settings/analyzer_tab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <memory>
#include <string>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "ui/fitting.hpp"
#include "common/text.hpp"
#include "ui/settings/link_fields.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/link_settings.hpp"
#include "link/worklist_store.hpp"

namespace vx {

namespace {

// Takes a std::string, so a string_view has to be made into one first.
QString qs(const std::string& s) { return QString::fromStdString(s); }

// One row of the connection grid. The member pointer picks the setting that the entry edits, and
// name ends the entry's object name: "port" gives Analyzer.Field.port.
struct Field {
  const char* label;       // the control center's, in every language
  const char* full_label;  // the full settings window's, in every language
  std::string SettingsInput::*var;
  const char* name;
};
// The order here is the order of the grid rows, so the LIS port stands in row 2, counted from 0. A
// new setting needs only a line here to be shown in both windows.
constexpr Field kFields[] = {
    {"LIS bind IP", "LIS bind IP", &SettingsInput::bind_ip, "bind_ip"},
    {"LIS IP", "Kompyuter/LIS IP", &SettingsInput::display_ip, "display_ip"},
    {"LIS port", "LIS port", &SettingsInput::port, "port"},
    {"Analyzer model", "Analyzer model", &SettingsInput::analyzer_model, "analyzer_model"},
    {"Protocol", "Qabul protokoli", &SettingsInput::protocol_mode, "protocol_mode"},
    {"Allowed IP", "Ruxsat etilgan IP", &SettingsInput::allowed_ips, "allowed_ips"},
    {"Analyzer IP", "Analyzer IP", &SettingsInput::analyzer_ip, "analyzer_ip"},
    {"Analyzer push port", "Analyzer push port", &SettingsInput::analyzer_port, "analyzer_port"},
};

// One tab, either window's: `full` is the full settings window's twin.
// Parented to the frame: its handlers end with the tab.
class LinkTab : public QObject {
 public:
  // Messages belong to the window when there is one, else to the frame. The application is held by
  // reference and must outlive the tab.
  LinkTab(QWidget* frame, VexalLISApp& app, QWidget* window, bool full)
      : QObject(frame),
        frame_(frame),
        app_(app),
        full_(full),
        messages_(std::make_shared<WindowMessageSink>(window ? window : frame, app.messages())) {}

  void build();

 private:
  // The language is read at each call, so a message worded after a language switch is in the new
  // language, whatever the tab was built in.
  QString t(const char* key) const {
    return qs(
        vx::tr(full_ ? CatalogId::older_control_center : CatalogId::control_center, language_of(app_.language()), key));
  }
  QString status_word() const {
    return app_.server_running() ? QStringLiteral("Ishlayapti") : QStringLiteral("To'xtagan");
  }
  // The full window tells only whether the server runs; the control center shows the application's
  // own connection text.
  QString link_status() const { return full_ ? status_word() : qs(app_.connection_status_text()); }

  QGroupBox* connection_box();
  QGroupBox* worklist_box();
  QGroupBox* auto_print_box();

  void save_network();
  void restart();
  void test();
  void save_worklist();
  void send();
  void refresh_history();
  void save_auto_print();
  bool save_reconnect_keys();

  // The caller's frame until build puts the scrolled content in its place; the boxes take it as
  // their parent.
  QWidget* frame_;
  VexalLISApp& app_;
  bool full_;
  MessageOwner messages_;
  // Guarded because the answers to a save or a connection test can find the label gone.
  QPointer<QLabel> status_;
  // This and the next two, like auto_print_ and delay_ below, stay null in the full window, so
  // code that reads them must not run there.
  QCheckBox* reconnect_ = nullptr;
  QCheckBox* retry_ = nullptr;
  ArrowSpin* retry_seconds_ = nullptr;
  QComboBox* protocol_ = nullptr;
  QLineEdit* default_test_ = nullptr;
  QPlainTextEdit* history_ = nullptr;
  QCheckBox* auto_print_ = nullptr;
  ArrowSpin* delay_ = nullptr;
};

// The content scrolls where the screen is lower than it, rather than being cut.
void LinkTab::build() {
  // The frame must come without a layout, since Qt does not let a second one replace the first.
  auto* outer = new QVBoxLayout(frame_);
  auto* scroll = frameless_scroll(frame_);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("Analyzer.Content"));
  // The dot is escaped because in a style sheet a bare one would start a class selector and the
  // rule would miss this object name. Selecting by name also keeps the rule off the widgets
  // inside.
  content->setStyleSheet(QStringLiteral("#Analyzer\\.Content { background: transparent; }"));
  scroll->setWidget(content);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll);
  // Must come before the boxes are made: they are created on frame_ and would otherwise sit on the
  // outer frame, outside the scrolled content.
  frame_ = content;
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(0, 0, 0, 0);
  auto* boxes = new QHBoxLayout;
  boxes->setSpacing(8);
  boxes->addWidget(connection_box(), 1);
  boxes->addWidget(worklist_box(), 1);
  v->addLayout(boxes, 1);
  // Only possible now, as worklist_box creates the history view that this fills.
  refresh_history();
  if (full_) return;
  // A failure here is logged and ends with this box; the connection and worklist boxes are already
  // in place.
  try {
    v->addSpacing(12);
    v->addWidget(auto_print_box());
  } catch (const std::exception& e) {
    log_warning(std::string("Auto Print box: ") + e.what());
  }
}

// Fills status_ in both windows, and the reconnect and retry controls only in the control center.
QGroupBox* LinkTab::connection_box() {
  auto* box = settings_box(frame_, t("analyzer"));
  box->setObjectName(QStringLiteral("Analyzer.Connection"));
  auto* v = new QVBoxLayout(box);
  v->setSpacing(6);
  auto* grid = new QGridLayout;
  grid->setColumnStretch(1, 1);
  grid->setVerticalSpacing(4);
  int row = 0;
  for (const Field& f : kFields) {
    grid->addWidget(plain_label(QString::fromUtf8(full_ ? f.full_label : f.label), box), row, 0);
    // The entry is tied to the application's variables, which is why save_network hands over no
    // field values.
    QLineEdit* edit = bound_entry(box, app_.settings_vars(), f.var);
    edit->setObjectName(QStringLiteral("Analyzer.Field.") + QLatin1String(f.name));
    grid->addWidget(edit, row++, 1);
  }
  v->addLayout(grid);
  const int wrap = full_ ? 560 : 520;
  if (!full_) {
    // Read once, when the tab is built; a later change of the preferences elsewhere does not reach
    // these controls.
    const LinkPrefs p = link_prefs_of(read_prefs(app_.data_dir()));
    reconnect_ = new QCheckBox(t("auto_reconnect"), box);
    reconnect_->setObjectName(QStringLiteral("Analyzer.AutoReconnect"));
    reconnect_->setChecked(p.auto_reconnect);
    retry_ = new QCheckBox(t("auto_retry"), box);
    retry_->setObjectName(QStringLiteral("Analyzer.AutoRetry"));
    retry_->setChecked(p.auto_retry);
    v->addWidget(reconnect_);
    v->addWidget(retry_);
    auto* seconds = new QHBoxLayout;
    seconds->addWidget(plain_label(t("retry_seconds"), box));
    // Takes what is typed (400 is stored as 400, its readers clamp it); the arrows keep to 5..300.
    retry_seconds_ = new ArrowSpin(kRetrySecondsMin, kRetrySecondsMax, 9, box);
    retry_seconds_->setObjectName(QStringLiteral("Analyzer.RetrySeconds"));
    retry_seconds_->set_value_text(QString::number(p.retry_seconds));
    seconds->addWidget(retry_seconds_);
    seconds->addStretch(1);
    v->addLayout(seconds);
  }
  v->addWidget(note_label(box, t("protocol_warning"), "#B45309", wrap));
  status_ = note_label(box, link_status(), "#0F766E", wrap);
  status_->setObjectName(QStringLiteral("Analyzer.Status"));
  v->addWidget(status_);
  auto* buttons = new ToolRow;
  QPushButton* save = settings_button(box, "save", t("save_network"), true);
  save->setObjectName(QStringLiteral("Analyzer.SaveNetwork"));
  QPushButton* restart = settings_button(box, "refresh", t("restart"));
  restart->setObjectName(QStringLiteral("Analyzer.Restart"));
  QPushButton* test = settings_button(box, "analyzer", t("connection_test"));
  test->setObjectName(QStringLiteral("Analyzer.Test"));
  for (QPushButton* b : {save, restart, test}) buttons->add_tool(b);
  v->addLayout(buttons);
  v->addStretch(1);
  QObject::connect(save, &QPushButton::clicked, this, [this] { save_network(); });
  // The local button has the method's name and hides it, hence this->; the test button below and
  // the send button of the worklist box need the same.
  QObject::connect(restart, &QPushButton::clicked, this, [this] { this->restart(); });
  QObject::connect(test, &QPushButton::clicked, this, [this] { this->test(); });
  return box;
}

// Creates protocol_, default_test_ and history_, which save_worklist and refresh_history use
// without a null check.
QGroupBox* LinkTab::worklist_box() {
  auto* box = settings_box(frame_, full_ ? t("worklist") : QStringLiteral("Worklist"));
  box->setObjectName(QStringLiteral("Analyzer.Worklist"));
  auto* v = new QVBoxLayout(box);
  const LinkPrefs p = link_prefs_of(read_prefs(app_.data_dir()));
  auto* grid = new QGridLayout;
  grid->setColumnStretch(1, 1);
  grid->addWidget(plain_label(t(full_ ? "worklist_mode" : "worklist_protocol"), box), 0, 0);
  protocol_ = new QComboBox(box);
  protocol_->setObjectName(QStringLiteral("Analyzer.Worklist.Protocol"));
  // The protocol is both the shown text and the item's data; loading and saving go by the data.
  for (std::string_view c : kWorklistProtocols) protocol_->addItem(qs(std::string(c)), qs(std::string(c)));
  // findData gives -1 for a value that is not in the list, and the box then shows no choice.
  protocol_->setCurrentIndex(protocol_->findData(qs(p.worklist_protocol)));
  grid->addWidget(protocol_, 0, 1);
  grid->addWidget(plain_label(t("default_test"), box), 1, 0);
  default_test_ = new QLineEdit(qs(p.default_test), box);
  default_test_->setObjectName(QStringLiteral("Analyzer.Worklist.DefaultTest"));
  grid->addWidget(default_test_, 1, 1);
  v->addLayout(grid);
  v->addWidget(note_label(box, t("query_mode"), "#0F766E", full_ ? 560 : 520));
  auto* buttons = new ToolRow;
  QPushButton* save = settings_button(box, "save", t("save"), true);
  save->setObjectName(QStringLiteral("Analyzer.Worklist.Save"));
  QPushButton* send = settings_button(box, "analyzer", t("send_analyzer"));
  send->setObjectName(QStringLiteral("Analyzer.Send"));
  QPushButton* refresh = settings_button(box, "refresh", full_ ? QStringLiteral("Tarixni yangilash") : t("refresh"));
  refresh->setObjectName(QStringLiteral("Analyzer.Refresh"));
  for (QPushButton* b : {save, send, refresh}) buttons->add_tool(b);
  v->addLayout(buttons);
  history_ = new QPlainTextEdit(box);
  history_->setObjectName(QStringLiteral("Analyzer.History"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSize(9);
  history_->setFont(mono);
  history_->setReadOnly(true);
  history_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  history_->setFrameShape(QFrame::NoFrame);
  history_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #F8FAFC; }"));
  // Half of 18 lines, so nine: a line spacing of 16 pixels gives 16 * 18 / 2 = 144. The metrics
  // come from the 9 point font set above, so they follow its size.
  history_->setMinimumHeight(QFontMetrics(mono).lineSpacing() * 18 / 2);
  v->addWidget(history_, 1);
  QObject::connect(save, &QPushButton::clicked, this, [this] { save_worklist(); });
  QObject::connect(send, &QPushButton::clicked, this, [this] { this->send(); });
  QObject::connect(refresh, &QPushButton::clicked, this, [this] { refresh_history(); });
  return box;
}

// Has no save button: each change is written through save_auto_print.
QGroupBox* LinkTab::auto_print_box() {
  auto* box = settings_box(frame_, QStringLiteral("Auto Print"));
  box->setObjectName(QStringLiteral("Analyzer.AutoPrintBox"));
  const LinkPrefs p = link_prefs_of(read_prefs(app_.data_dir()));
  auto* v = new QVBoxLayout(box);
  auto_print_ = new QCheckBox(t("auto_print_toggle"), box);
  auto_print_->setObjectName(QStringLiteral("Analyzer.AutoPrint"));
  // Set before toggled is connected, so that showing the stored value does not write it back. The
  // delay's text is likewise set before its handlers.
  auto_print_->setChecked(p.auto_print);
  auto* row = new QHBoxLayout;
  row->addWidget(auto_print_);
  row->addSpacing(24);
  row->addWidget(plain_label(t("auto_print_delay"), box));
  // Takes what is typed; the save cuts and clamps it (100 is stored as 800, 1234.9 as 1234).
  delay_ = new ArrowSpin(kAutoPrintDelayMin, kAutoPrintDelayMax, 10, box);
  delay_->setObjectName(QStringLiteral("Analyzer.AutoPrintDelay"));
  delay_->set_step(kAutoPrintDelayStep);
  delay_->set_value_text(QString::number(p.auto_print_delay_ms));
  row->addWidget(delay_);
  row->addStretch(1);
  v->addLayout(row);
  v->addWidget(note_label(box, t("auto_print_hint"), "#64748B", 760));
  QObject::connect(auto_print_, &QCheckBox::toggled, this, [this] { save_auto_print(); });
  // A write per arrow step, Return or leaving the field.
  delay_->on_step = [this] { save_auto_print(); };
  QObject::connect(delay_, &QAbstractSpinBox::editingFinished, this, [this] { save_auto_print(); });
  return box;
}

// The three reconnect and retry keys; false when the interval holds no number or the file cannot
// be written (no message either way).
bool LinkTab::save_reconnect_keys() {
  // Parsed before anything is written, so an interval such as "abc" leaves the two switches
  // unsaved as well. The callers stop on false.
  const std::optional<long long> seconds = parse_int(retry_seconds_->value_text().toStdString());
  if (!seconds) return false;
  try {
    save_reconnect_prefs(app_.data_dir(), reconnect_->isChecked(), retry_->isChecked(), *seconds);
  } catch (const std::exception& e) {
    log_warning(std::string("Preferences not written: ") + e.what());
    return false;
  }
  return true;
}

// In the control center the reconnect keys go first, and a failure there ends the save before the
// network settings are touched. The full window has no such controls and goes straight to the
// settings.
void LinkTab::save_network() {
  if (!full_ && !save_reconnect_keys()) return;
  try {
    QPointer<QLabel> status = status_;
    // The credential store may answer at once or later; its answer decides the text, and a text an
    // earlier save left never stands for this one.
    auto answered = std::make_shared<bool>(false);
    // The callback holds copies of the label pointer and both texts and not the tab, so it may run
    // after the tab is gone. The texts are in the language of the moment of the click.
    const bool stored = app_.save_settings(
        [status, answered, saved = t("saved"), session_only = t("saved_token_session")](bool only_this_session) {
          *answered = true;
          if (status) status->setText(only_this_session ? session_only : saved);
        });
    if (!stored) return;  // its own box said why
    // If the callback ran inside save_settings, answered is true and its text stays. If it is
    // still to come, "saved" is shown for now and the callback replaces it, perhaps with the
    // session-only text.
    if (status_ && !*answered) status_->setText(t("saved"));
  } catch (const std::exception& e) {
    messages_->error(t("analyzer").toStdString(), e.what());
  }
}

void LinkTab::restart() {
  try {
    app_.restart_server();
    // Read after the restart, so the label shows the state it led to. When the restart throws, the
    // label keeps its old text and a message tells the error.
    status_->setText(link_status());
  } catch (const std::exception& e) {
    messages_->error(t("analyzer").toStdString(), e.what());
  }
}

// The outcome is shown in the status label, with no message box. The full window uses fixed
// wording, the control center its catalog.
void LinkTab::test() {
  const bool full = full_;
  QPointer<QLabel> status = status_;
  // The callback takes the application's pointer and not the tab's this, because the tab may be
  // deleted before the answer comes.
  VexalLISApp* app = &app_;
  auto done = [status, app, full](const VexalLISApp::ConnectionTest& out) {
    if (!status) return;  // the window closed meanwhile
    const std::string where = out.ip + ":" + std::to_string(out.port);
    // Taken when the answer arrives, so a language switch during the test is followed.
    const Lang l = language_of(app->language());
    std::string text;
    if (full)
      text = out.error.empty() ? "TCP aloqa ochildi: " + where : "TCP tekshiruv: " + out.error;
    else
      text = out.error.empty() ? vx::tr(CatalogId::control_center, l, "test_ok") + ": " + where
                               : vx::tr(CatalogId::control_center, l, "test_fail") + ": " + out.error;
    status->setText(qs(text));
  };
  try {
    // A false return is shown as a missing or invalid address or port. An exception gets the same
    // lead text as a failed test, so both read alike.
    if (!app_.test_connection(done))
      status_->setText(
          full_ ? QStringLiteral("Analyzer IP yoki push port kiritilmagan. Qabul listeneri baribir ishlaydi.")
                : t("invalid_port"));
  } catch (const std::exception& e) {
    status_->setText(full_ ? QStringLiteral("TCP tekshiruv: ") + qs(e.what())
                           : t("test_fail") + QStringLiteral(": ") + qs(e.what()));
  }
}

// In the control center this button also stores the reconnect keys, and does so first: they may be
// saved already when the worklist write fails.
void LinkTab::save_worklist() {
  if (!full_ && !save_reconnect_keys()) return;
  try {
    save_worklist_prefs(app_.data_dir(), protocol_->currentData().toString().toStdString(),
                        default_test_->text().toStdString());
  } catch (const std::exception& e) {
    // A failed write is only logged, and the return keeps the "saved" message from being shown for
    // it.
    log_warning(std::string("Preferences not written: ") + e.what());
    return;
  }
  messages_->info(t("worklist").toStdString(), t("saved").toStdString());
}

// The selected key is passed on only if it is not empty and its session is still among the current
// ones. Otherwise the application gets no value and has to deal with the missing selection itself.
void LinkTab::send() {
  const std::string key = app_.selected_patient_key();
  const std::optional<std::string> selected =
      !key.empty() && app_.current_sessions().peek(key) ? std::optional<std::string>(key) : std::nullopt;
  if (full_)
    app_.send_selected_to_analyzer(selected, messages_);
  else
    app_.send_selected_order(selected, messages_);
}

void LinkTab::refresh_history() {
  // Stays a null value when loading throws; the history is then built from that, so the view is
  // refilled and does not keep its earlier lines.
  ojson store;
  try {
    store = app_.worklist().load();
  } catch (const std::exception& e) {
    log_warning(std::string("Worklist history: ") + e.what());
  }
  QStringList lines;
  // The two windows show different numbers of lines, each with its own limit.
  for (const std::string& l : worklist_history_lines(store, full_ ? kOlderHistoryLines : kHistoryLines)) lines << qs(l);
  history_->setPlainText(lines.join(QLatin1Char('\n')));
}

// Runs on a toggle, on an arrow step and when editing of the delay ends, and writes the switch and
// the delay together each time, so the stored pair matches what is shown.
void LinkTab::save_auto_print() {
  const std::optional<double> delay = parse_double(delay_->value_text().toStdString());
  if (!delay) return;  // no number: nothing is written, the switch neither
  try {
    save_auto_print_prefs(app_.data_dir(), auto_print_->isChecked(), *delay);
  } catch (const std::exception& e) {
    log_warning(std::string("Preferences not written: ") + e.what());
  }
}

// The frame owns the new object as its QObject parent and deletes it with itself, so no pointer is
// kept here.
void build(QWidget* frame, VexalLISApp& app, QWidget* window, bool full) {
  (new LinkTab(frame, app, window, full))->build();
}

}  // namespace

void build_analyzer_tab(QWidget* frame, VexalLISApp& app, QWidget* window) { build(frame, app, window, false); }

void build_full_analyzer_tab(QWidget* frame, VexalLISApp& app, QWidget* window) { build(frame, app, window, true); }

// The page is made at the first call and the same object is returned from then on, so the
// reference stays good until the program ends. It builds the control center's variant; the full
// one is reached only through build_full_analyzer_tab.
const SettingsPage& analyzer_settings_page() {
  static const FunctionPage page(SettingsTab::analyzer, "analyzer", "the analyzer tab", build_analyzer_tab);
  return page;
}

}  // namespace vx
