/*
 * Builds the report design tab from a DesignTabKind, which supplies the text catalog, the field
 * lists and the functions that load, collect and draw. A DesignTab object owned by the frame puts
 * a gallery of template cards beside a form filled from the stored preferences. Clicking a card
 * changes the selection in memory; Save and Preview go through write(), which collects the whole
 * form and can refuse it over a bad colour. The optional margins box works apart from that and
 * stores its two values as they are edited. The gallery has to be built before the form, because
 * build_form() ends by drawing the cards' thumbnails.
 */
#include "ui/settings/design_tab.hpp"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/vexal_app.hpp"
#include "common/catalog.hpp"
#include "common/log.hpp"
#include "common/prefs.hpp"
#include "reports/templates.hpp"
#include "ui/fitting.hpp"
#include "ui/settings/control_center.hpp"
#include "ui/settings/settings_page.hpp"
#include "ui/settings/settings_widgets.hpp"
#include "ui/settings/tab_parts.hpp"
#include "ui/style_manager.hpp"
#include "ui/window_messages.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/design_settings.hpp"

namespace vx {
namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr const char* kImageFilter = "*.png *.jpg *.jpeg *.bmp *.gif *.webp";

// A card of the gallery: a click anywhere on it (its labels pass their clicks on) chooses it.
class Card : public QFrame {
 public:
  Card(QWidget* parent, std::function<void()> chosen) : QFrame(parent), chosen_(std::move(chosen)) {}

 protected:
  // Reacts to the press, not the release. The callback runs before the base handler, which still
  // uses the card, so the callback must not delete it.
  void mousePressEvent(QMouseEvent* ev) override {
    if (ev->button() == Qt::LeftButton) chosen_();
    QFrame::mousePressEvent(ev);
  }

 private:
  std::function<void()> chosen_;
};

// A child of the frame, so it lives as long as the widgets it serves. The connections name it, or
// one of the edits, as their context and end with that object.
class DesignTab : public QObject {
 public:
  DesignTab(QWidget* frame, VexalLISApp& app, QWidget* window, const DesignTabKind& kind)
      : QObject(frame), frame_(frame), app_(app), window_(window), kind_(kind), lang_(language_of(app.language())) {
    messages_ = std::make_shared<WindowMessageSink>(window, app.messages());
  }

  void build();
  void build_margins();

 private:
  QString t(std::string_view key) const { return qs(vx::tr(kind_.catalog, lang_, key)); }
  std::pair<std::string, std::string> card_colors(const std::string& key) const;
  QWidget* build_gallery();
  QWidget* build_form();
  QLineEdit* entry(QWidget* parent, std::string_view key, const settings::Form& form);
  void choose(const std::string& key);
  bool write();
  void save();
  void preview();
  void save_margins();
  void pick_color(std::string_view key);

  QWidget* frame_;
  VexalLISApp& app_;
  // Parent for the file and colour dialogs; turns null if the window goes first.
  QPointer<QWidget> window_;
  // A copy, so the caller's kind may be short-lived, but the spin and flag lists it points to must
  // still exist when build_form() runs.
  DesignTabKind kind_;
  Lang lang_;
  std::shared_ptr<WindowMessageSink> messages_;
  // Key of the chosen template. It starts as the stored preset, follows the clicks and reaches the
  // preferences through write().
  std::string selected_;
  struct CardWidgets {
    std::string key;
    QFrame* card;
    QLabel* thumb;
  };
  // In gallery order. The widgets belong to their Qt parents; these are plain pointers for
  // redrawing.
  std::vector<CardWidgets> cards_;
  // The form's inputs by preference key, filled while the form is built. write() reads the form
  // from here, so an input left out of it is not saved.
  FormWidgets fields_;
  // Both spins stay null unless build_margins() runs. save_margins() is called from their own
  // signals, so it uses them unchecked.
  ArrowSpin* top_ = nullptr;
  ArrowSpin* side_ = nullptr;
  SideBySide* sides_ = nullptr;
};

void DesignTab::build() {
  // The gallery and the form side by side where both fit; on a low or scaled screen the form goes
  // under the gallery and the page scrolls down.
  auto* outer = new QVBoxLayout(frame_);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* tab_area = frameless_scroll(frame_);
  tab_area->setObjectName(QStringLiteral("design_tab_scroll"));
  auto* body = new QWidget(tab_area);
  tab_area->setWidget(body);
  outer->addWidget(tab_area);
  sides_ = new SideBySide(16, body);
  sides_->setContentsMargins(12, 12, 12, 12);
  sides_->setSpacing(6);
  sides_->set_stretch(3, 2);
  // Gallery first: build_form() ends in choose(), which walks cards_, and with the order reversed
  // the thumbnails would stay blank until a click.
  sides_->add(0, build_gallery(), true);
  sides_->add(1, build_form(), true);
  // The margins come last and under their own catch, so a failure there leaves the gallery and the
  // form usable.
  if (!kind_.margins) return;
  try {
    build_margins();
  } catch (const std::exception& e) {
    log_warning(std::string("Design tab: the page margins box: ") + e.what());
  }
}

QWidget* DesignTab::build_gallery() {
  QScrollArea* area = nullptr;
  QWidget* inner = scroll_column(frame_, &area, "#F4F7FB");
  auto* g = new QGridLayout(inner);
  g->setContentsMargins(8, 8, 8, 8);
  g->setSpacing(7);
  auto* help = plain_label(t("template_help"), inner);
  help->setWordWrap(true);
  help->setContentsMargins(0, 0, 0, 10);
  g->addWidget(help, 0, 0, 1, 3);
  const auto& keys = curated_template_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string key = keys[i];
    auto* card = new Card(inner, [this, key] { choose(key); });
    card->setObjectName(qs("design_card_" + key));
    card->setCursor(Qt::PointingHandCursor);
    // The selector names this one card. A bare rule would pass the border on to the labels inside,
    // since QLabel is itself a QFrame.
    card->setStyleSheet(
        QStringLiteral("#%1 { background: white; border: 1px solid #CBD5E1; }").arg(card->objectName()));
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(6, 6, 6, 6);
    v->setSpacing(4);
    auto* thumb = plain_label(card);
    thumb->setObjectName(qs("design_thumb_" + key));
    thumb->setFixedSize(kThumbnailWidth, kThumbnailHeight);
    v->addWidget(thumb, 0, Qt::AlignHCenter);
    // With registry cards the name and description come from the template's entry. Without them,
    // or for a key that has no entry, the card shows the display name in the tab's language and no
    // description.
    const ReportTemplate* entry = kind_.registry_cards ? find_template(key) : nullptr;
    auto* name = plain_label(qs(entry ? entry->name : template_display_name(key, language_code(lang_))), card);
    name->setWordWrap(true);
    name->setAlignment(Qt::AlignHCenter);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPointSize(10);
    name->setFont(bold);
    v->addWidget(name);
    if (entry) {
      auto* about = plain_label(qs(entry->description), card);
      about->setObjectName(qs("design_about_" + key));
      about->setWordWrap(true);
      about->setAlignment(Qt::AlignHCenter);
      about->setFixedWidth(165);
      // Its size in its own style sheet: the window's style sheet would otherwise give it the
      // larger face once it is polished, after its height was taken from the small one.
      about->setStyleSheet(QStringLiteral("color: #64748B; font-size: 8pt;"));
      about->ensurePolished();
      about->setMinimumHeight(about->heightForWidth(165));  // a grid row would squeeze its lines
      v->addWidget(about, 0, Qt::AlignHCenter);
    }
    // Three cards to a row, below the help text in row 0: card 4 lands in row 2, column 1.
    g->addWidget(card, 1 + static_cast<int>(i) / 3, static_cast<int>(i) % 3);
    cards_.push_back({key, card, thumb});
  }
  // The first row below the cards takes the spare height, so the cards stay at the top. The +2
  // rounds up: 7 cards fill rows 1 to 3 and (7 + 2) / 3 + 1 gives row 4, while 6 cards give row 3.
  g->setRowStretch(1 + static_cast<int>(keys.size() + 2) / 3, 1);
  // The three cards of a row stay whole: the column is at least their width.
  area->setMinimumWidth(inner->sizeHint().width() + 24);
  return area;
}

// Creates an edit, fills it if the form has a text for the key, and registers it under that key,
// which is how write() and pick_color() find it again. emplace keeps the first entry, so a key
// used twice would leave the second edit unread.
QLineEdit* DesignTab::entry(QWidget* parent, std::string_view key, const settings::Form& form) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(qs("design_" + std::string(key)));
  if (const std::string* v = form.text(key)) e->setText(qs(*v));
  fields_.texts.emplace(std::string(key), e);
  return e;
}

QWidget* DesignTab::build_form() {
  const settings::Form initial = kind_.initial(read_prefs(app_.data_dir()), lang_);
  // The form and the selected card come from one reading of the preferences, so they agree when
  // the tab opens.
  selected_ = initial.preset;
  QScrollArea* area = nullptr;
  QWidget* inner = scroll_column(frame_, &area, "#F4F7FB");
  auto* v = new QVBoxLayout(inner);
  v->setContentsMargins(8, 8, 8, 8);
  v->setSpacing(10);

  // Clinic texts and the three images.
  auto* clinic = new QGroupBox(t("clinic"), inner);
  auto* cg = new QGridLayout(clinic);
  cg->setContentsMargins(12, 12, 12, 12);
  int row = 0;
  // The preference names serve as catalog keys for the captions too, so renaming one also needs a
  // matching text in the catalog.
  for (std::string_view key : {pref::clinic_name.name, pref::clinic_info.name, pref::document_title.name}) {
    cg->addWidget(plain_label(t(key), clinic), row, 0);
    cg->addWidget(entry(clinic, key, initial), row++, 1, 1, 3);
  }
  // An image takes two rows, the caption across all four columns and then path, Choose and Clear.
  // After the three text rows 0 to 2, the first image has its caption in row 3 and its path in row
  // 4.
  for (std::string_view key : {pref::logo.name, pref::signature.name, pref::stamp.name}) {
    cg->addWidget(plain_label(t(key), clinic), row++, 0, 1, 4);
    QLineEdit* e = entry(clinic, key, initial);
    cg->addWidget(e, row, 0, 1, 2);
    auto* choose_button = new QPushButton(t("choose"), clinic);
    choose_button->setObjectName(qs("design_choose_" + std::string(key)));
    auto* clear_button = new QPushButton(t(kind_.clear_key), clinic);
    clear_button->setObjectName(qs("design_clear_" + std::string(key)));
    cg->addWidget(choose_button, row, 2);
    cg->addWidget(clear_button, row++, 3);
    QObject::connect(choose_button, &QPushButton::clicked, this, [this, e] {
      const QString path = settings_dialogs().open_image(window_.data(), QString::fromLatin1(kImageFilter));
      // An empty result, as from a cancelled dialog, keeps the present path; emptying the field is
      // left to Clear or to typing.
      if (!path.isEmpty()) e->setText(path);
    });
    QObject::connect(clear_button, &QPushButton::clicked, e, &QLineEdit::clear);
  }
  cg->setColumnStretch(1, 1);
  v->addWidget(clinic);

  // Colours and sizes. A long caption takes a second line rather than widen the column.
  auto* sizes = new QGroupBox(t("color_size"), inner);
  auto* sg = new QGridLayout(sizes);
  sg->setContentsMargins(12, 12, 12, 12);
  const auto caption = [sizes](const QString& text) {
    auto* l = plain_label(text, sizes);
    l->setWordWrap(true);
    return l;
  };
  row = 0;
  for (const auto& [key, label] :
       {std::pair{pref::custom_accent.name, "accent"}, std::pair{pref::custom_soft.name, "soft"}}) {
    sg->addWidget(caption(t(label)), row, 0);
    QLineEdit* e = entry(sizes, key, initial);
    // Wide enough for fourteen digits, where a colour written as #RRGGBB needs seven characters.
    // With digits 7 pixels wide the minimum is 7 * 14 + 12 = 110 pixels.
    e->setMinimumWidth(e->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 14 + 12);
    sg->addWidget(e, row, 1);
    auto* pick = new QPushButton(QStringLiteral("\u2026"), sizes);
    pick->setObjectName(qs("design_pick_" + std::string(key)));
    // The click comes long after this loop, so the lambda keeps its own string and not a view.
    std::string k(key);
    QObject::connect(pick, &QPushButton::clicked, this, [this, k] { pick_color(k); });
    sg->addWidget(pick, row++, 2);
  }
  for (const settings::SpinField& f : *kind_.spins) {
    sg->addWidget(caption(t(f.label)), row, 0);
    auto* spin = new ArrowSpin(f.low, f.high, 9, sizes);
    spin->setObjectName(qs("design_" + std::string(f.key)));
    // When the form holds no number for the key, the spin keeps the value it was created with.
    if (const std::string* n = initial.number(f.key)) spin->set_value_text(qs(*n));
    fields_.spins.emplace(std::string(f.key), spin);
    sg->addWidget(spin, row++, 1, Qt::AlignLeft);
  }
  // Column 3 holds nothing and takes the spare width, which keeps the captions, fields and pick
  // buttons together on the left.
  sg->setColumnStretch(3, 1);
  v->addWidget(sizes);

  // Print rules.
  auto* rules = new QGroupBox(t("print_rules"), inner);
  auto* rv = new QVBoxLayout(rules);
  rv->setContentsMargins(12, 12, 12, 12);
  for (const settings::FlagField& f : *kind_.flags) {
    auto* c = new QCheckBox(t(f.label), rules);
    c->setObjectName(qs("design_" + std::string(f.key)));
    // A flag the form has no value for is shown checked.
    c->setChecked(initial.flag(f.key).value_or(true));
    fields_.flags.emplace(std::string(f.key), c);
    rv->addWidget(c);
  }
  v->addWidget(rules);

  ImageCache& icons = settings_icons(window_.data());
  auto* save_button = make_button(inner, icons, "save", t("save"), "Dashboard.Accent.Button");
  save_button->setObjectName(QStringLiteral("design_save"));
  auto* preview_button = make_button(inner, icons, "print", t("preview"));
  preview_button->setObjectName(QStringLiteral("design_preview"));
  QObject::connect(save_button, &QPushButton::clicked, this, [this] { save(); });
  QObject::connect(preview_button, &QPushButton::clicked, this, [this] { preview(); });
  v->addWidget(save_button);
  v->addWidget(preview_button);
  v->addStretch(1);
  // Its fields may be narrower than they ask for, so a long caption in one language does not put
  // the form under the gallery; captions and check boxes stay whole.
  area->setMinimumWidth(inner->minimumSizeHint().width() + 24);

  choose(selected_);  // draws every thumbnail
  return area;
}

void DesignTab::build_margins() {
  const settings::Margins m = settings::margins_initial(read_prefs(app_.data_dir()));
  auto* box = new QGroupBox(t("page_margins"), frame_);
  box->setObjectName(QStringLiteral("design_margins"));
  auto* h = new QHBoxLayout(box);
  h->setContentsMargins(8, 8, 8, 8);
  // The limits are 10 to 100 for the top margin and 20 to 90 for the sides.
  top_ = new ArrowSpin(10, 100, 8, box);
  top_->setObjectName(QStringLiteral("margin_top"));
  top_->set_value_text(QString::number(m.top));
  side_ = new ArrowSpin(20, 90, 8, box);
  side_->setObjectName(QStringLiteral("margin_side"));
  side_->set_value_text(QString::number(m.side));
  h->addWidget(plain_label(t("margin_top"), box));
  h->addWidget(top_);
  h->addSpacing(12);
  h->addWidget(plain_label(t("margin_sides"), box));
  h->addWidget(side_);
  h->addStretch(1);
  // Connected after the starting values are in, so building the box writes nothing. Arrow steps
  // report through on_step, typed values through editingFinished; pressing Return and then leaving
  // the field saves twice.
  for (ArrowSpin* spin : {top_, side_}) {
    spin->on_step = [this] { save_margins(); };
    // Return and the loss of the focus.
    QObject::connect(spin, &QAbstractSpinBox::editingFinished, this, [this] { save_margins(); });
  }
  sides_->add(1, box);
}

// Changes the selection and redraws all the thumbnails, as both the old and the new card change
// their look. They are drawn from the stored preferences, so unsaved edits in the form do not show
// in them. A key that matches no card marks none but is still kept as the selection. Nothing is
// written here.
void DesignTab::choose(const std::string& key) {
  selected_ = key;
  const ojson prefs = read_prefs(app_.data_dir());
  for (const CardWidgets& c : cards_) {
    const bool on = c.key == key;
    c.card->setProperty("selected", on);
    c.thumb->setPixmap(QPixmap::fromImage(kind_.thumbnail(c.key, on, prefs, lang_)));
  }
}

// Collects and writes; false when nothing was written.
bool DesignTab::write() {
  // The form is read before the file is touched. The collector receives the stored preferences and
  // the form, and returns either the full new preferences or none, with the key of a colour it
  // could not accept.
  const settings::Form form = fields_.read(selected_);
  std::string bad_color;
  const bool written = write_settings(app_.data_dir().prefs_file(), "Design tab", [&](ojson& prefs) {
    settings::Collected c = kind_.collect(prefs, form, language_code(lang_));
    bad_color = std::move(c.bad_color);
    // No preferences means the form was refused. The lambda then leaves `prefs` as it was, and
    // bad_color carries the reason out.
    if (!c.prefs) return false;
    prefs = std::move(*c.prefs);
    return true;
  });
  // Reported after write_settings() has returned, so no message box opens in the middle of the
  // update. The focus moves once the message has been issued and lands on the field to correct: a
  // bad custom_accent is reported with the "accent" caption and its edit is focused. A write that
  // fails for another reason gives no message here, just false.
  if (!bad_color.empty()) {
    const char* label = bad_color == pref::custom_accent.name ? "accent" : "soft";
    messages_->error(t("designs").toStdString(), (t(label) + QStringLiteral(": ") + t("bad_color")).toStdString());
    if (auto it = fields_.texts.find(bad_color); it != fields_.texts.end()) it->second->setFocus();
  }
  return written;
}

void DesignTab::save() {
  if (!write()) return;
  messages_->info(t("designs").toStdString(), t("saved").toStdString());
}

// print_results() is handed no design values, so the form is stored first and a refused form stops
// the preview. With no current session the user gets a message, but the settings have already been
// saved by then.
void DesignTab::preview() {
  if (!write()) return;
  if (app_.current_sessions().empty()) {
    messages_->info(t("designs").toStdString(), t("no_patient").toStdString());
    return;
  }
  app_.print_results(false);
}

// Stores the two margins alone; edits waiting in the form stay unsaved. The texts go in as typed,
// settings::save_margins() turns them into the stored values, and a copy is carried out of the
// lambda to refresh the fields. If the write fails, the typed texts stay as they are.
void DesignTab::save_margins() {
  ojson prefs;
  if (!write_settings(app_.data_dir().prefs_file(), "Design tab margins", [&](ojson& stored) {
        stored = settings::save_margins(std::move(stored), top_->value_text().toStdString(),
                                        side_->value_text().toStdString());
        prefs = stored;
        return true;
      }))
    return;
  // The fields show what was stored.
  top_->set_value_text(QString::number(prefs[std::string(pref::print_top_margin.name)].get<long long>()));
  side_->set_value_text(QString::number(prefs[std::string(pref::print_side_margin.name)].get<long long>()));
}

// The dialog starts from the field's colour, or from the selected card's own accent or soft colour
// when the field is empty or unreadable. The result is written as #rrggbb, so picking pure red
// gives #ff0000 even where the field said "red". An invalid result leaves the field alone, and
// nothing is stored until Save or Preview.
void DesignTab::pick_color(std::string_view key) {
  auto it = fields_.texts.find(key);
  if (it == fields_.texts.end()) return;
  QColor start(it->second->text().trimmed());
  if (!start.isValid()) {
    const auto [accent, soft] = card_colors(selected_);
    start = QColor(qs(key == pref::custom_accent.name ? accent : soft));
  }
  const QColor chosen = settings_dialogs().choose_color(window_.data(), start);
  if (chosen.isValid()) it->second->setText(chosen.name(QColor::HexRgb));
}

// Returns accent first, then soft, from the same source the kind uses for its cards. An unknown
// key gives two empty strings, which QColor treats as invalid.
std::pair<std::string, std::string> DesignTab::card_colors(const std::string& key) const {
  if (kind_.registry_cards) {
    if (const ReportTemplate* entry = find_template(key)) return {entry->accent, entry->soft};
  } else if (const TemplateCatalogSpec* card = template_catalog_spec(key)) {
    return {card->accent, card->soft};
  }
  return {};
}

// The control center's switches, each labelled by its own key but print_compact.
const std::vector<settings::FlagField>& control_center_flags() {
  // Static because the design tab's kind keeps a pointer to this list.
  static const std::vector<settings::FlagField> flags = [] {
    std::vector<settings::FlagField> out;
    for (std::string_view key : settings::design_flag_keys())
      out.push_back({key, key == pref::print_compact.name ? "compact" : key});
    return out;
  }();
  return flags;
}

}  // namespace

// No delete is needed, since the tab is a child of the frame. If build() throws, what was built so
// far stays with the frame and the exception goes on to the caller; in the control center
// guarded() logs it.
void build_design_tab_of(QWidget* frame, VexalLISApp& app, QWidget* window, const DesignTabKind& kind) {
  auto* tab = new DesignTab(frame, app, window, kind);
  tab->build();
}

void build_design_tab(QWidget* frame, VexalLISApp& app, QWidget* window) {
  // The values go by position. The two booleans are neighbours, so swapping them would still
  // compile and would change how the tab is built.
  static const DesignTabKind kind{CatalogId::control_center,
                                  true,
                                  false,
                                  "clear",
                                  &settings::design_spins(),
                                  &control_center_flags(),
                                  &settings::design_tab_initial,
                                  &settings::collect_design_tab,
                                  &render_thumbnail};
  build_design_tab_of(frame, app, window, kind);
}

const SettingsPage& design_settings_page() {
  // Static, because settings_pages() keeps the page's address for the rest of the run.
  static const FunctionPage page(SettingsTab::design, "designs", "the design tab", build_design_tab);
  return page;
}

}  // namespace vx
