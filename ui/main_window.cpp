#include "ui/main_window.hpp"

#include "ui/batch_print_window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/vexal_app.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "reports/ui_prefs.hpp"
#include "ui_model/dashboard_model.hpp"
#include "ui/dashboard.hpp"
#include "ui/front_window.hpp"
#include "ui/key_router.hpp"
#include "ui/new_patient_dialog.hpp"
#include "ui/notification_window.hpp"
#include "ui/patient_card_window.hpp"
#include "ui/patient_editor_window.hpp"
#include "ui/registry_window.hpp"
#include "patients/contacts.hpp"
#include "ui/window_messages.hpp"
#include "ui/result_list_widget.hpp"
#include "ui/retranslate.hpp"
#include "ui/wheel_rule.hpp"
#include "ui/settings/control_center.hpp"
#include "ui/settings/print_settings_window.hpp"
#include "ui/settings/full_settings_window.hpp"
#include "ui/fitting.hpp"
#include "ui/plain_text.hpp"

namespace vx {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QFrame* frame(QWidget* parent, const char* style) {
  auto* f = new QFrame(parent);
  set_style_name(f, style);
  return f;
}

QLabel* label(QWidget* parent, const char* style) {
  auto* l = plain_label(parent);
  set_style_name(l, style);
  return l;
}

// The open windows a window owns: its direct children that are windows of their own and shown.
std::vector<QPointer<QWidget>> owned_windows(const QWidget* owner) {
  std::vector<QPointer<QWidget>> out;
  if (!owner) return out;
  for (QObject* o : owner->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    if (!w || !w->isWindow() || !w->isVisible()) continue;
    if (w->windowType() == Qt::Popup || w->windowType() == Qt::ToolTip) continue;
    out.emplace_back(w);
  }
  return out;
}

// Moves open windows to a new owner, each shown as it was: a window going away (the dashboard
// rebuilt, the registry or a card reopened in another language) must not take the windows it
// opened, and what was typed into them, with it. A change of parent hides a window.
void adopt_windows(const std::vector<QPointer<QWidget>>& windows, QWidget* owner) {
  for (const QPointer<QWidget>& w : windows) {
    if (!w || !owner || w->parentWidget() == owner) continue;
    const Qt::WindowStates state = w->windowState();
    const QRect geometry = w->geometry();
    w->setParent(owner, w->windowFlags());
    if (!(state & (Qt::WindowMaximized | Qt::WindowFullScreen))) w->setGeometry(geometry);
    w->setWindowState(state);
    w->show();
  }
}

// "6.10.0" -> "6.10"
std::string short_version() {
  std::string v = PRODUCT_VERSION;
  auto first = v.find('.');
  auto second = first == std::string::npos ? std::string::npos : v.find('.', first + 1);
  return second == std::string::npos ? v : v.substr(0, second);
}

}  // namespace

// ---------------------------------------------------------------- the chain

const std::vector<MainWindow::BuildStep>& MainWindow::build_chain() {
  static const std::vector<BuildStep> chain = {
      {"patient_workspace.before", &MainWindow::step_patient_workspace_before},
      {"classic_build", &MainWindow::step_classic_build},
      {"classic_list_open", &MainWindow::step_classic_list_open},
      {"result_list_tools", &MainWindow::step_result_list_tools},
      {"import", &MainWindow::step_import},
      {"appearance", &MainWindow::step_appearance},
      {"columns", &MainWindow::step_columns},
      {"result_list_layer", &MainWindow::step_result_list_layer},
      {"notification", &MainWindow::step_notification},
      {"retitle", &MainWindow::step_retitle},
      {"connection_shell", &MainWindow::step_connection_shell},
      {"patient_workspace.after", &MainWindow::step_patient_workspace_after},
      {"batch_print", &MainWindow::step_batch_print},
      {"registry", &MainWindow::step_registry},
      {"patient_card", &MainWindow::step_patient_card},
      {"print_settings", &MainWindow::step_print_settings},
      {"dashboard", &MainWindow::step_dashboard},
      {"worklist", &MainWindow::step_worklist},
      {"control_center", &MainWindow::step_control_center},
  };
  return chain;
}

MainWindow::MainWindow(std::vector<std::filesystem::path> asset_folders)
    : icons_(asset_folders), images_(std::move(asset_folders)) {
  install_wheel_rule();
  refresh_timer_.setInterval(250);
  connect(&refresh_timer_, &QTimer::timeout, this, [this] { refresh(); });
}

MainWindow::~MainWindow() {
  refresh_timer_.stop();
  language_.reset();
}

void MainWindow::build(VexalLISApp& app) {
  if (app_) return;
  app_ = &app;
  router_ = new KeyRouter(this, shortcuts_);
  new FrontWindowFocus(this);
  shortcuts_.on_error = [](const std::string& feature, const std::string& key, const std::string& what) {
    log_warning("Shortcut " + key + " (" + feature + "): " + what);
  };
  // Each step guards its own work: a failing step is logged and the build goes on.
  for (const BuildStep& step : build_chain()) {
    build_log_.emplace_back(step.name);
    try {
      (this->*step.run)();
    } catch (const std::exception& e) {
      log_warning(std::string("Window build step ") + step.name + ": " + e.what());
    } catch (...) {
      log_warning(std::string("Window build step ") + step.name + " failed");
    }
  }
  // The application's writers of shared state reach the window through these hooks.
  app.on_settings_saved = [this] { write_result_ui_config(); };
  // Without the switch (its build step failed) the application writes its variable itself.
  if (language_)
    app.set_language_op = [this](const std::string& code) {
      if (language_) language_->set_language(code);
    };
  app.selected_keys_op = [this] { return tree_ ? tree_->selected_keys() : std::vector<std::string>{}; };
  app.open_control_center_op = [this](SettingsTab tab) { open_control_center(tab); };
  app.select_key_op = [this](const std::string& key) {
    if (tree_) tree_->select_key(key);
  };
  app.on_dashboard_refresh = [this] {
    if (dashboard_) dashboard_->refresh();
    // An open card shows a result that arrived while it is open.
    for (const auto& [key, card] : cards_)
      if (card) card->refresh_results();
  };
  app.on_show_session = [this](const std::string& key) {
    if (dashboard_) dashboard_->show_session(key);
  };
  // What the user is working with stays in memory when older sessions leave it.
  app.kept_keys_op = [this] {
    std::vector<std::string> keys;
    if (dashboard_) {
      const auto& model = dashboard_->model();
      keys.assign(model.checked().begin(), model.checked().end());
      if (model.focused_key()) keys.push_back(*model.focused_key());
      if (model.current_key()) keys.push_back(*model.current_key());
    }
    for (const auto& [key, card] : cards_)
      if (card) keys.push_back(key);
    for (const auto& entry : card_windows_) keys.push_back(entry.first);
    return keys;
  };
  refresh();
  refresh_timer_.start();
}

Lang MainWindow::lang() const { return app_ ? language_of(app_->language()) : Lang::uz; }

// ---------------------------------------------------------------- steps

// The application object loads the patient workspace before the build starts; the registry
// window slot starts empty.
void MainWindow::step_patient_workspace_before() {}

void MainWindow::step_classic_build() {
  styles_.apply(classic_style_set());
  resize(1520, 930);
  setMinimumSize(within_screen(this, QSize(1180, 760)));
  const Lang l = lang();

  central_ = new QWidget(this);
  central_layout_ = new QVBoxLayout(central_);
  central_layout_->setContentsMargins(0, 0, 0, 0);
  central_layout_->setSpacing(0);
  setCentralWidget(central_);

  outer_ = frame(central_, "Frame");
  auto* outer_layout = new QHBoxLayout(outer_);
  outer_layout->setContentsMargins(10, 10, 10, 10);
  outer_layout->setSpacing(10);
  central_layout_->addWidget(outer_, 1);

  // Command sidebar.
  auto* sidebar = frame(outer_, "Card.Frame");
  auto* side = new QVBoxLayout(sidebar);
  side->setContentsMargins(12, 12, 12, 12);
  auto side_button = [&](const char* key, std::function<void()> fn) {
    auto* b = keyed(make_button(sidebar, icons_, "", {}, "Button"), CatalogId::result_list, key, l);
    b->setObjectName(QStringLiteral("sidebar_") + QString::fromLatin1(key));
    connect(b, &QPushButton::clicked, this, [fn = std::move(fn)] { run_guarded(fn, "sidebar"); });
    side->addWidget(b);
  };
  side_button("start", [this] { app_->start_server(); });
  side_button("stop", [this] { app_->stop_server(); });
  side_button("settings", [this] { not_available("Settings"); });
  side_button("logs", [this] { not_available("Logs"); });
  side_button("diagnostics", [this] { not_available("Diagnostics"); });
  side_button("templates", [this] { not_available("Report designs"); });
  side_button("print_all", [this] { not_available("Print"); });
  side_button("clear", [this] { not_available("Clear results"); });
  side->addStretch(1);
  outer_layout->addWidget(sidebar);

  main_pane_ = frame(outer_, "Frame");
  auto* main_layout = new QVBoxLayout(main_pane_);
  main_layout->setContentsMargins(0, 0, 0, 0);
  main_layout->setSpacing(10);
  outer_layout->addWidget(main_pane_, 1);

  // Header.
  auto* header = frame(main_pane_, "Card.Frame");
  auto* header_layout = new QVBoxLayout(header);
  header_layout->setContentsMargins(16, 12, 16, 12);
  header_layout->addWidget(keyed(label(header, "Title.Label"), CatalogId::result_list, "result_list", l));
  header_layout->addWidget(keyed(label(header, "Small.Label"), CatalogId::result_list, "details_help", l));
  main_layout->addWidget(header);

  // Four status cards, each a caption over a value bound to a status variable.
  auto* cards = frame(main_pane_, "Frame");
  auto* grid = new QGridLayout(cards);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(12);
  const std::pair<const char*, std::string LinkTexts::*> card_specs[] = {
      {"status", &LinkTexts::status},
      {"client", &LinkTexts::client},
      {"protocol", &LinkTexts::protocol},
      {"results", &LinkTexts::count},
  };
  int column = 0;
  for (const auto& [key, text] : card_specs) {
    auto* card = frame(cards, "Card.Frame");
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(14, 14, 14, 14);
    card_layout->addWidget(keyed(label(card, "Small.Label"), CatalogId::result_list, key, l));
    auto* value = label(card, "Title.Label");
    value->setProperty(kBoundProperty, true);
    card_layout->addWidget(value);
    bound_labels_.emplace_back(value, text);
    grid->addWidget(card, 0, column);
    grid->setColumnStretch(column, 1);
    ++column;
  }
  main_layout->addWidget(cards);

  // The table card: a toolbar over the classic result list.
  table_card_ = frame(main_pane_, "Card.Frame");
  auto* card_layout = new QVBoxLayout(table_card_);
  card_layout->setContentsMargins(12, 10, 12, 12);
  card_layout->setSpacing(8);
  auto* toolbar = frame(table_card_, "Card.Frame");
  auto* tools = new QHBoxLayout(toolbar);
  tools->setContentsMargins(0, 0, 0, 0);
  tools->addWidget(keyed(label(toolbar, "CardTitle.Label"), CatalogId::result_list, "results", l));
  tools->addStretch(1);
  auto* print_selected =
      keyed(make_button(toolbar, icons_, "print", {}, "Accent.Button"), CatalogId::result_list, "print_selected", l);
  auto* print_all = keyed(make_button(toolbar, icons_, "print", {}, "Button"), CatalogId::result_list, "print_all", l);
  connect(print_selected, &QPushButton::clicked, this, [this] { not_available("Print"); });
  connect(print_all, &QPushButton::clicked, this, [this] { not_available("Print"); });
  tools->addWidget(print_selected);
  tools->addWidget(print_all);
  card_layout->addWidget(toolbar);
  tree_ = new ResultListWidget(table_card_);
  set_style_name(tree_, "Table");
  card_layout->addWidget(tree_, 1);
  main_layout->addWidget(table_card_, 1);

  // The log, packet and network views live in a frame that is never shown.
  hidden_views_ = new QFrame(this);
  hidden_views_->hide();
  auto* views = new QVBoxLayout(hidden_views_);
  auto text_view = [&](bool wrap) {
    auto* v = new QPlainTextEdit(hidden_views_);
    v->setReadOnly(true);
    v->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    set_style_name(v, "Log.TextView");
    views->addWidget(v);
    return v;
  };
  log_text_ = text_view(true);
  packet_text_ = text_view(true);
  network_text_ = text_view(false);
}

// Double-click and Enter open the older result window, which is not part of the system.
void MainWindow::step_classic_list_open() {}

void MainWindow::step_result_list_tools() {
  styles_.apply(result_list_style_set());
  read_result_ui_sort(app_->data_dir().result_ui_config_file(), list_layout_);
  app_->on_sessions_changed = [this] { rebuild_list(); };
  app_->rebuild_result_tree();
}

// The device-memory import is not part of the system.
void MainWindow::step_import() {}

void MainWindow::step_appearance() {
  styles_.apply_theme(load_ui_prefs(app_->data_dir()));
  // The toolkit's own scale factor was set from the same file before the application started.
}

void MainWindow::step_columns() {
  if (tree_) tree_->set_columns(refresh_result_columns(list_layout_, app_->param_columns(), lang()));
}

void MainWindow::step_result_list_layer() {
  maximize();
  // The application object created the variable from the stored preference; from here every
  // write goes through the switch, which schedules the follow-up.
  language_ = app_->open_language_switch();
  styles_.apply(plain_table_style_set(34));
  shortcuts_.bind("result_list", "Ctrl+C", [this] { copy_selected_report(); });
  shortcuts_.bind("result_list", "F11", [this] { maximize(); });
  for (const auto& [column, text] : apply_startup_headings(list_layout_, lang()))
    if (tree_) tree_->set_heading(column, qs(text));
  app_->rebuild_result_tree();
}

NotificationWindow* MainWindow::notification_window() const { return notification_window_; }

// The notification window opens only through the center's pop-up notices.
void MainWindow::step_notification() {
  const QPointer<MainWindow> self(this);
  app_->notification_window.is_open = [self] {
    return self && self->notification_window_ && self->notification_window_->isVisible();
  };
  app_->notification_window.open = [self](std::optional<std::int64_t> focus_id) {
    if (!self) return;
    // Shown while a language switch has the registry and the cards closed, it would lie under
    // them once they reopen, and its modality would leave them deaf to the user: it waits.
    if (self->language_ && self->language_->settling()) {
      self->language_->when_settled([self, focus_id] {
        if (self && self->app_ && self->app_->notification_window.open) self->app_->notification_window.open(focus_id);
      });
      return;
    }
    QPointer<NotificationWindow>& w = self->notification_window_;
    if (!w || !w->isVisible()) w = new NotificationWindow(*self->app_, self, focus_id);
    w->show();
    w->raise();
    w->activateWindow();
  };
  app_->notification_window.close = [self] {
    if (!self || !self->notification_window_) return;
    NotificationWindow* w = self->notification_window_;
    self->notification_window_ = nullptr;
    w->reject();
  };
}

void MainWindow::step_retitle() { setWindowTitle(qs(std::string(PRODUCT_NAME) + " v" + PRODUCT_VERSION)); }

void MainWindow::step_connection_shell() {
  resize(1280, 760);
  setMinimumSize(within_screen(this, QSize(900, 620)));
  maximize();
  if (hide_duplicate_layout()) build_connection_shell();
  styles_.apply(plain_table_style_set(32));
  app_->rebuild_result_tree();
}

// The history replay comes with its own step; the table style is set already here.
void MainWindow::step_patient_workspace_after() {
  styles_.apply(patient_table_style_set());
  app_->load_history();
}

void MainWindow::step_batch_print() {
  styles_.apply(batch_table_style_set());
  shortcuts_.bind("batch_print", "Ctrl+Shift+P", [this] {
    if (app_)
      open_batch_print_center(*app_, this, {},
                              [this](const std::string& key, QWidget* over) { open_patient_card(key, over); });
  });
}

void MainWindow::step_registry() {
  styles_.apply(registry_style_set());
  shortcuts_.bind("registry", "F6", [this] {
    if (app_) app_->load_demo_patients(std::make_shared<WindowMessageSink>(this, app_->messages()));
  });
  shortcuts_.bind("registry", "F7", [this] { open_registry(); });
}

void MainWindow::step_patient_card() {
  styles_.apply(patient_card_style_set());
  // The redraw and arrival-signal slots live on the application object. The registry and the
  // cards are not built yet, so the follow-up has only the walk to run.
  language_->walk = [this](Lang target) { translate_all_windows(this, target); };
  language_->on_written = [this](const std::string& code) {
    qt_texts_.follow(language_of(code));
    show_language(code);
  };
  qt_texts_.follow(lang());
  language_->rebuild_dashboard = [this] { rebuild_dashboard(); };
  // Row names follow the new language in every loaded session.
  language_->reapply_profiles = [this] {
    if (app_) app_->reapply_profiles();
  };
  // A card or the registry reopened in the new language gets back the windows it had opened;
  // they wait on the main window meanwhile.
  language_->close_cards = [this] {
    std::vector<std::string> keys;
    // Each card's close handler takes its own entry out of the map: close them from a copy.
    const auto open = std::exchange(cards_, {});
    for (const auto& [key, card] : open) {
      if (!card) continue;
      keys.push_back(key);
      auto kept = owned_windows(card);
      adopt_windows(kept, this);
      auto& waiting = card_windows_[key];
      waiting.insert(waiting.end(), kept.begin(), kept.end());
      card->close();
    }
    return keys;
  };
  language_->open_card = [this](const std::string& key) {
    PatientCardWindow* card = open_card_window(key, this);
    auto it = card_windows_.find(key);
    if (it == card_windows_.end()) return;
    if (card) adopt_windows(it->second, card);
    card_windows_.erase(it);
  };
  language_->close_registry = [this] {
    if (!registry_) return false;
    auto kept = owned_windows(registry_);
    adopt_windows(kept, this);
    registry_windows_.insert(registry_windows_.end(), kept.begin(), kept.end());
    registry_->close();
    registry_ = nullptr;
    return true;
  };
  language_->open_registry = [this] {
    open_registry();
    if (registry_) adopt_windows(std::exchange(registry_windows_, {}), registry_);
  };
  language_->schedule_first_walk();
}

void MainWindow::step_print_settings() {
  shortcuts_.bind("print_settings", "Ctrl+Shift+D", [this] {
    if (app_) open_print_settings_window(*app_, this);
  });
}

void MainWindow::step_dashboard() {
  // The link activity record starts at zero on the application object, which also drops the
  // sessions of deleted patients once the build returns.
  app_->drop_deleted_sessions();
  build_dashboard_part();
  setMinimumSize(within_screen(this, QSize(900, 650)));
  maximize();
}

void MainWindow::step_worklist() { rework_dashboard_part(); }

void MainWindow::step_control_center() {
  enhance_dashboard_part();
  app_->on_connection_status = [this](const std::string& text) {
    if (dashboard_) dashboard_->set_connection_text(text);
  };
  app_->on_session_created = [this](const std::string& key) {
    if (dashboard_) dashboard_->list_and_show(key);
  };
  app_->restore_pending_patients();
  app_->start_watchdog();
}

// ---------------------------------------------------------------- dashboard parts

PatientDashboard* MainWindow::dashboard() const { return dashboard_.data(); }

void MainWindow::build_dashboard_part() {
  std::vector<QPointer<QWidget>> kept;
  if (dashboard_) {  // a language switch: the old one goes with its widgets, not its windows
    kept = owned_windows(dashboard_);
    dashboard_->hide();
    dashboard_->deleteLater();
    dashboard_ = nullptr;
  }
  if (!print_checked_op) print_checked_op = [this](const std::vector<std::string>&) { not_available("Print"); };
  if (!export_checked_pdf_op)
    export_checked_pdf_op = [this](const std::vector<std::string>&) { not_available("PDF export"); };
  if (!confirm_op)
    confirm_op = [this](const std::string& title, const std::string& text) {
      QWidget* parent = dashboard_ ? static_cast<QWidget*>(dashboard_) : this;
      return plain_box(parent, QMessageBox::Question, qs(title), qs(text), QMessageBox::Yes | QMessageBox::No) ==
             QMessageBox::Yes;
    };
  DashboardHost host;
  host.open_control_center = [this](SettingsTab tab) { open_control_center(tab); };
  host.open_older_control_center = [this](FullSettingsTab tab) { open_older_control_center(tab); };
  host.not_available = [this](const std::string& what) { not_available(what); };
  host.open_new_patient = [this] { open_new_patient_dialog(); };
  host.open_card = [this](const std::string& key) { open_patient_card(key, dashboard_); };
  host.open_advanced = [this](const std::string& key) { open_patient_editor(key, dashboard_); };
  host.print_checked = [this](const std::vector<std::string>& keys) { print_checked_op(keys); };
  host.export_checked_pdf = [this](const std::vector<std::string>& keys) { export_checked_pdf_op(keys); };
  host.language_picked = [this](const QString& code) { on_language_picked(code); };
  host.confirm = [this](const std::string& title, const std::string& text) { return confirm_op(title, text); };
  host.phone_popup = [this](const std::string& key, QPoint at) { open_phone_popup(key, at); };
  windows_before_dashboard_ = owned_windows(this);
  dashboard_ = new PatientDashboard(central_ ? central_ : this, *app_, icons_, std::move(host), lang());
  adopt_windows(kept, dashboard_);
  if (central_) central_->installEventFilter(this);
  dashboard_->place_over();

  shortcuts_.bind("dashboard", "Ctrl+F", [this] {
    if (dashboard_) dashboard_->focus_search();
  });
  shortcuts_.bind("dashboard", "Ctrl+P", [this] {
    if (dashboard_) dashboard_->print_selected();
  });
  shortcuts_.bind("dashboard", "F7", [this] {
    if (dashboard_) dashboard_->place_over();
  });
  dashboard_->refresh(false);  // the newest visible patient is selected and shown
}

void MainWindow::rework_dashboard_part() {
  shortcuts_.bind("worklist", "Ctrl+,", [this] { open_older_control_center(FullSettingsTab::design); });
  shortcuts_.bind("worklist", "F8", [this] { open_older_control_center(FullSettingsTab::formulas); });
}

void MainWindow::enhance_dashboard_part() {
  set_final_title();
  shortcuts_.bind("control_center", "Ctrl+N", [this] { open_new_patient_dialog(); });
  shortcuts_.bind("control_center", "Ctrl+,", [this] { open_control_center(SettingsTab::design); });
  styles_.apply(soft_style_set());
  apply_branding(shell_, images_, this);
  if (dashboard_) {
    apply_branding(dashboard_->header(), images_, this);
    dashboard_->set_phone_heading();
  }
}

void MainWindow::rebuild_dashboard() {
  build_dashboard_part();
  rework_dashboard_part();
  enhance_dashboard_part();
  try {
    app_->dashboard_refresh();
  } catch (const std::exception& e) {
    log_warning(std::string("Dashboard refresh after its rebuild: ") + e.what());
  } catch (...) {
    log_warning("Dashboard refresh after its rebuild failed: unknown error");
  }
}

namespace {

void raise_window(QWidget* w) {
  w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace

void MainWindow::open_control_center(SettingsTab tab) {
  if (app_) vx::open_control_center(*app_, this, icons_, tab);
}

QWidget* MainWindow::control_center_window() const { return vx::control_center_window(); }

void MainWindow::open_older_control_center(FullSettingsTab tab) {
  if (older_control_center_) return raise_window(older_control_center_);
  older_control_center_ = new FullSettingsWindow(this, *app_, tab);
}

void MainWindow::open_phone_popup(const std::string& key, QPoint at) {
  const ojson* session = app_->current_sessions().peek(key);
  if (!session) return;
  const Lang l = lang();
  if (!dashboard::has_phone(*session)) {
    app_->messages().info(vx::tr(CatalogId::patient_card, l, "phone"),
                          vx::tr(CatalogId::patient_card, l, "phone_missing"));
    return;
  }
  if (phone_popup_) phone_popup_->close();
  auto* popup = new QFrame(this, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  popup->setObjectName(QStringLiteral("PhonePopup"));
  popup->setAttribute(Qt::WA_DeleteOnClose);
  popup->setStyleSheet(QStringLiteral("#PhonePopup { background: #FCFDFE; border: 1px solid #B9C9D0; }"));
  popup->setFixedSize(dashboard::kPhonePopupWidth, dashboard::kPhonePopupHeight);
  QPoint screen_origin;
  if (QScreen* screen = QApplication::screenAt(at)) screen_origin = screen->geometry().topLeft();
  const dashboard::Point o = dashboard::phone_popup_origin({double(at.x()), double(at.y())},
                                                           {double(screen_origin.x()), double(screen_origin.y())});
  popup->move(int(o.x), int(o.y));
  auto* v = new QVBoxLayout(popup);
  auto* head = new QHBoxLayout;
  head->addWidget(plain_label(qs(vx::tr(CatalogId::calendar_contact, l, "phone_actions")), popup));
  head->addStretch(1);
  const auto phone_it = session->find("phone");
  const std::string phone = phone_it != session->end() && phone_it->is_string()  ? phone_it->get<std::string>()
                            : phone_it != session->end() && !phone_it->is_null() ? phone_it->dump()
                                                                                 : std::string();
  auto* number = plain_label(qs(std::string(trim(phone))), popup);
  number->setStyleSheet(QStringLiteral("color: #176B68; font-weight: bold;"));
  head->addWidget(number);
  v->addLayout(head);
  auto* row = new QHBoxLayout;
  struct Action {
    const char* icon;
    QString text;
    void (VexalLISApp::*open)(const ojson&, const MessageOwner&);
  };
  const Action actions[] = {
      {"telegram", QStringLiteral("Telegram"), &VexalLISApp::open_telegram},
      {"whatsapp", QStringLiteral("WhatsApp"), &VexalLISApp::open_whatsapp},
      {"sms", QStringLiteral("SMS"), &VexalLISApp::open_sms},
      {"call", qs(vx::tr(CatalogId::calendar_contact, l, "call")), &VexalLISApp::open_call},
  };
  // The session as the popup showed it: it may change or go while the popup is open.
  const ojson contact = *session;
  QPointer<QFrame> guard(popup);
  for (const auto& [icon, text, open] : actions) {
    auto* b = new QToolButton(popup);
    b->setText(text);
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    if (const QPixmap* px = images_.get(icon)) b->setIcon(QIcon(*px));
    // Two lines of its text high, so the icon is read at any scale, not the style's small size.
    const int side = 2 * b->fontMetrics().height();
    b->setIconSize(QSize(side, side));
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The action's boxes come over the popup, which closes once the action has returned.
    connect(b, &QToolButton::clicked, this, [this, guard, contact, open = open] {
      if (app_) {
        try {
          (app_->*open)(contact, std::make_shared<WindowMessageSink>(guard.data(), app_->messages()));
        } catch (...) {
          log_caught("the phone popup's contact action");
        }
      }
      if (guard) guard->close();
    });
    row->addWidget(b);
  }
  v->addLayout(row, 1);
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), popup);
  connect(esc, &QShortcut::activated, popup, &QWidget::close);
  popup->installEventFilter(this);
  phone_popup_ = popup;
  popup->show();
  popup->activateWindow();
  popup->setFocus(Qt::PopupFocusReason);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* ev) {
  if (watched == central_ && ev->type() == QEvent::Resize && dashboard_) {
    dashboard_->setGeometry(central_->rect());
  } else if (phone_popup_ && watched == phone_popup_.data() && ev->type() == QEvent::WindowDeactivate && app_) {
    // Closes when nothing of the workstation holds the focus shortly after.
    QPointer<QWidget> popup = phone_popup_;
    phone_blur_job_ = app_->scheduler().after(dashboard::kPhonePopupBlurCloseMs, [popup] {
      if (popup && !QApplication::focusWidget()) popup->close();
    });
  }
  return QMainWindow::eventFilter(watched, ev);
}

void MainWindow::set_final_title() {
  setWindowTitle(qs(std::string(PRODUCT_NAME) + " " + short_version() + " \u2014 " +
                    vx::tr(CatalogId::control_center, lang(), "app_title")));
}

// ---------------------------------------------------------------- classic list

void MainWindow::rebuild_list() {
  if (!tree_ || !app_) return;
  std::vector<ResultColumn> columns = refresh_result_columns(list_layout_, app_->param_columns(), lang());
  tree_->set_columns(columns);
  tree_->set_row_refs(row_cache_.build(app_->current_sessions(), columns, list_layout_));
}

void MainWindow::write_result_ui_config() {
  if (!app_) return;
  save_result_ui_config(app_->data_dir().result_ui_config_file(), list_layout_,
                        tree_ ? tree_->column_widths() : std::vector<std::pair<std::string, int>>{});
}

void MainWindow::save_settings() {
  app_->save_settings();  // writes the result list settings through on_settings_saved
}

void MainWindow::copy_selected_report() {
  if (!tree_ || tree_->selected_keys().empty()) return;
  app_->copy_selected();
}

// ---------------------------------------------------------------- hiding and the shell

bool MainWindow::hide_duplicate_layout() {
  if (!tree_ || !central_) return false;
  // outer: the list's ancestor directly in the window; main: directly in outer; the card: in main.
  auto child_of = [this](QWidget* parent) -> QWidget* {
    for (QWidget* w = tree_; w; w = w->parentWidget())
      if (w->parentWidget() == parent) return w;
    return nullptr;
  };
  QWidget* outer = child_of(central_);
  QWidget* main = outer ? child_of(outer) : nullptr;
  QWidget* card = main ? child_of(main) : nullptr;
  if (!outer || !main || !card) return false;
  auto hide_others = [](QWidget* parent, QWidget* keep) {
    QLayout* lay = parent->layout();
    for (QObject* o : parent->children()) {
      if (!o->isWidgetType() || o == keep) continue;
      auto* w = static_cast<QWidget*>(o);
      if (lay && lay->indexOf(w) < 0) continue;  // not laid out: left as it is
      w->hide();
    }
  };
  hide_others(central_, outer);
  hide_others(outer, main);
  hide_others(main, card);
  // The card fills main and main fills outer; outer keeps 10 px at the sides and below (its own
  // margins, so the bars laid above it span the whole window).
  if (main->layout()) main->layout()->setContentsMargins(0, 0, 0, 0);
  if (outer->layout()) outer->layout()->setContentsMargins(10, 0, 10, 10);
  outer_ = outer;
  main_pane_ = main;
  table_card_ = card;
  return true;
}

void MainWindow::build_connection_shell() {
  const Lang l = lang();
  shell_ = frame(central_, "Dashboard.Header.Frame");
  auto* grid = new QGridLayout(shell_);
  grid->setContentsMargins(18, 12, 18, 12);
  grid->setHorizontalSpacing(12);
  grid->setVerticalSpacing(2);

  auto* brand = label(shell_, "Dashboard.Live.Label");
  brand->setText(QStringLiteral("VX"));
  brand->setStyleSheet(QStringLiteral("font-size: 19pt; font-weight: bold;"));
  grid->addWidget(brand, 0, 0, 2, 1);

  auto* title = keyed(label(shell_, "Dashboard.HeaderTitle.Label"), CatalogId::control_center, "app_title", l);
  grid->addWidget(title, 0, 1);
  shell_status_ = label(shell_, "Dashboard.HeaderSubtitle.Label");
  shell_status_->setProperty(kBoundProperty, true);
  grid->addWidget(shell_status_, 1, 1);
  grid->setColumnStretch(1, 1);

  auto* lang_label = keyed(label(shell_, "Dashboard.HeaderSubtitle.Label"), CatalogId::control_center, "language", l,
                           {}, QStringLiteral(":"));
  grid->addWidget(lang_label, 0, 2, Qt::AlignRight);
  language_box_ = new QComboBox(shell_);
  language_box_->addItems({QStringLiteral("uz"), QStringLiteral("ru"), QStringLiteral("en")});
  language_box_->setMinimumContentsLength(6);
  grid->addWidget(language_box_, 1, 2, Qt::AlignRight);
  show_language(app_->language());
  connect(language_box_, &QComboBox::activated, this,
          [this](int index) { on_language_picked(language_box_->itemText(index)); });

  central_layout_->insertWidget(0, shell_);
}

void MainWindow::show_language(const std::string& code) {
  if (!language_box_) return;
  QString c = qs(code);
  int i = language_box_->findText(c);
  if (i < 0) {  // a stored code no catalog knows stays shown until a pick
    language_box_->addItem(c);
    i = language_box_->count() - 1;
  }
  language_box_->setCurrentIndex(i);
}

void MainWindow::on_language_picked(const QString& code) {
  if (!language_) return;
  const std::string c = code.toStdString();
  try {
    language_->write(c);  // the box is bound to the variable
    language_->set_language(c);
  } catch (const std::exception& e) {
    log_warning(std::string("Language switch: ") + e.what());
  } catch (...) {
    log_warning("Language switch failed: unknown error");
  }
}

// ---------------------------------------------------------------- upkeep

void MainWindow::maximize() { setWindowState(windowState() | Qt::WindowMaximized); }

void MainWindow::open_new_patient_dialog() {
  if (!app_) return;
  QWidget* over = dashboard_ ? static_cast<QWidget*>(dashboard_) : this;
  // The order push's boxes come over the dashboard after the dialog has gone.
  open_new_patient(over, *app_, icons_, lang(), std::make_shared<WindowMessageSink>(over, app_->messages()));
}

PatientCardWindow* MainWindow::card_window(const std::string& key) const {
  auto it = cards_.find(key);
  return it == cards_.end() ? nullptr : it->second.data();
}

PatientCardWindow* MainWindow::open_card_window(const std::string& key, QWidget* parent) {
  if (!app_) return nullptr;
  QWidget* over = parent ? parent : this;
  const Lang l = lang();
  if (!app_->prepare_patient_card(key)) {
    WindowMessageSink(over, app_->messages())
        .info(vx::tr(CatalogId::patient_card, l, "patient_card"), vx::tr(CatalogId::patient_card, l, "no_patient"));
    return nullptr;
  }
  if (PatientCardWindow* open = card_window(key)) {
    open->raise();
    open->activateWindow();
    open->setFocus();
    return open;
  }
  CardHost host;
  host.contact = [this](const std::string& action, const ojson& session, QWidget* card) {
    // The boxes of a missing or invalid phone come over the card.
    auto owner = std::make_shared<WindowMessageSink>(card, app_->messages());
    if (action == "telegram")
      app_->open_telegram(session, owner);
    else if (action == "whatsapp")
      app_->open_whatsapp(session, owner);
    else if (action == "sms")
      app_->open_sms(session, owner);
    else if (action == "call")
      app_->open_call(session, owner);
    else if (action == "instagram")
      app_->open_instagram(session, owner);
  };
  host.normalize_phone = [](std::string_view phone) { return normalize_phone(phone); };
  host.open_advanced = [this](const std::string& k, QWidget* over) { open_patient_editor(k, over); };
  auto* card = new PatientCardWindow(over, *app_, icons_, l, key, std::move(host));
  cards_[key] = card;
  connect(card, &PatientCardWindow::closed, this, [this](const QString& k) { cards_.erase(k.toStdString()); });
  card->showMaximized();
  card->raise();
  card->activateWindow();
  return card;
}

RegistryWindow* MainWindow::registry_window() const { return registry_.data(); }

void MainWindow::open_registry() {
  if (!app_) return;
  if (registry_) return raise_window(registry_);
  styles_.apply(registry_style_set());
  RegistryHost host;
  // The registry's cards are the card alone: no check marks, no relabelling.
  host.open_card = [this](const std::string& key, QWidget* over) { open_card_window(key, over); };
  host.open_batch_print = [this](QWidget* over) {
    open_batch_print_center(*app_, over, {}, [this](const std::string& key, QWidget* w) { open_patient_card(key, w); });
  };
  // Over the registry: in front of it, and closed with it.
  host.open_print_settings = [this](QWidget* over) {
    if (app_) open_print_settings_window(*app_, over ? over : this);
  };
  registry_ = new RegistryWindow(this, *app_, icons_, std::move(host));
  registry_->showMaximized();
  raise_window(registry_);
}

PatientEditorWindow* MainWindow::open_patient_editor(const std::string& key, QWidget* parent) {
  if (!app_) return nullptr;
  return vx::open_patient_editor(*app_, icons_, key, parent ? parent : this);
}

void MainWindow::open_patient_card(const std::string& key, QWidget* parent) {
  if (!open_card_window(key, parent)) return;
  try {
    relabel_captions();
  } catch (...) {
    log_caught("relabelling the card's captions");
  }
  QPointer<MainWindow> self(this);
  QTimer::singleShot(20, this, [this, self, key] {
    if (self) patch_gender_card(key);
  });
}

// The four captions of the advanced editors (three languages in one) in the current language.
void MainWindow::relabel_captions() { relabel_editor_captions(relabel_root(), lang()); }

// The newest window opened directly on the main window after the dashboard was built, else the
// dashboard (under which the cards and editors it opened lie).
QWidget* MainWindow::relabel_root() const {
  const QObjectList& kids = children();
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    auto* w = qobject_cast<QWidget*>(*it);
    if (!w || !w->isWindow() || !w->isVisible() || w->windowType() == Qt::Tool) continue;
    if (std::find(windows_before_dashboard_.begin(), windows_before_dashboard_.end(), w) !=
        windows_before_dashboard_.end())
      break;  // this one and all before it are older than the dashboard
    return w;
  }
  return dashboard_;
}

void MainWindow::patch_gender_card(const std::string& key) {
  if (PatientCardWindow* card = card_window(key)) card->use_gender_marks();
}

void MainWindow::not_available(const std::string& what) {
  if (!app_) return;
  app_->messages().info(PRODUCT_NAME, what + ": not available yet.");
}

void MainWindow::refresh() {
  if (!app_) return;
  const LinkTexts link = link_texts(app_->link_status());
  for (auto& [value, field] : bound_labels_) {
    QString text = qs(link.*field);
    if (value->text() != text) value->setText(text);
  }
  if (shell_status_) {
    const Lang l = lang();
    auto part = [l](const char* key, const std::string& value) {
      return vx::tr(CatalogId::result_list, l, key) + ": " + value;
    };
    QString text = qs(part("status", link.status) + "   \u00b7   " + part("client", link.client) + "   \u00b7   " +
                      part("protocol", link.protocol) + "   \u00b7   " + part("results", link.count));
    if (shell_status_->text() != text) shell_status_->setText(text);
  }
  if (dashboard_) dashboard_->set_title_text(app_->result_panel_title());  // intake writes it directly
  if (log_text_ && app_->log_view().revision() != shown_log_revision_) {
    shown_log_revision_ = app_->log_view().revision();
    log_text_->setPlainText(qs(app_->log_view().text()));
    log_text_->verticalScrollBar()->setValue(log_text_->verticalScrollBar()->maximum());
  }
  if (packet_text_ && app_->packet_text() != shown_packet_) {
    shown_packet_ = app_->packet_text();
    packet_text_->setPlainText(qs(shown_packet_));
    packet_text_->verticalScrollBar()->setValue(packet_text_->verticalScrollBar()->maximum());
  }
}

void MainWindow::stop() {
  close();
  // A modal box waits in its own loop; without this the process would outlive its window and port.
  QCoreApplication::exit(0);
}

void MainWindow::closeEvent(QCloseEvent* ev) {
  if (!closing_) {
    closing_ = true;
    refresh_timer_.stop();
    if (close_requested) close_requested();
  }
  ev->accept();
}

}  // namespace vx
