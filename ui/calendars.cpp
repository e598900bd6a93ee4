/*
 * Builds two modal month dialogs, one that fills a pair of line edits with a date range and one
 * that fills a single line edit with a birth date. Each dialog keeps its calendar state in state_,
 * which supplies the title, the weeks and the texts to write back, while the code here turns
 * clicks into calls on it and draws the result. Moving to another month changes the state and then
 * calls render(), which reuses the same 42 day buttons; the final choice is written into the line
 * edits before the dialog closes. The constructors must measure wide sample texts before the first
 * render(), because render() replaces those texts with the real ones.
 */
#include "ui/calendars.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <string>

#include "common/log.hpp"
#include "ui/style_manager.hpp"
#include "ui/plain_text.hpp"
#include "ui_model/styles.hpp"

namespace vx {

namespace {

using calendar::DayRole;

// The length is passed explicitly because a string_view need not end in a null byte.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString family() { return QString::fromStdString(StyleManager::font_family(kStyleFont)); }

// Used for measuring only; the widgets get their font from font_css(). Both must describe the same
// family, size and weight, or the computed minimum widths stop matching the drawn text.
QFont bold_font(int points) {
  QFont f(family());
  f.setPointSize(points);
  f.setBold(true);
  return f;
}

// Widget sheets name the font too: the application sheet's generic rules would override setFont.
QString font_css(int points) {
  return QStringLiteral("font-family: \"%1\"; font-size: %2pt; font-weight: bold;").arg(family()).arg(points);
}

// The width of n zeros in the given font. With a zero 7 px wide, n = 6 gives 42 px.
int chars(const QFont& font, int n) { return QFontMetrics(font).horizontalAdvance(QLatin1Char('0')) * n; }

// Without a style name the button keeps the look it gets from the application's sheet.
QPushButton* plain_button(QWidget* parent, const QString& text, const char* name, const char* style = nullptr) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAutoDefault(false);  // Enter must not press whatever button has focus
  if (style) set_style_name(b, style);
  return b;
}

// "◀" title "▶"; the arrows are at least four characters wide.
QHBoxLayout* navigation_row(QWidget* parent, QLabel*& title, int title_points, const std::function<void(int)>& move) {
  // The title label is created here and handed back through the reference, so the caller can
  // change its text in render(). Both connections copy `move`, because the function object passed
  // in may be a temporary that is gone before the first click.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  auto* prev = plain_button(parent, QStringLiteral("◀"), "prev_month");
  auto* next = plain_button(parent, QStringLiteral("▶"), "next_month");
  for (QPushButton* b : {prev, next}) b->setMinimumWidth(chars(b->font(), 4) + 16);
  title = plain_label(parent);
  title->setObjectName(QStringLiteral("month_title"));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(font_css(title_points));
  QObject::connect(prev, &QPushButton::clicked, parent, [move] { move(-1); });
  QObject::connect(next, &QPushButton::clicked, parent, [move] { move(1); });
  row->addWidget(prev);
  row->addWidget(title, 1);
  row->addWidget(next);
  return row;
}

// Plain pointers for the caller to keep; the widgets belong to their Qt parents and are deleted
// with the dialog.
struct MonthGrid {
  QFrame* frame = nullptr;
  QGridLayout* grid = nullptr;
  std::array<QLabel*, 7> headings{};
  DayButtons days{};
};

// Weekday headings over six rows of seven day buttons, each at least `width_chars` wide and two
// lines high; a click reports the day the button shows.
MonthGrid month_grid(QWidget* parent, Lang lang, int width_chars, const std::function<void(int day)>& clicked) {
  MonthGrid g;
  g.frame = new QFrame(parent);
  g.frame->setObjectName(QStringLiteral("month_grid"));
  g.frame->setStyleSheet(QStringLiteral("QFrame#month_grid { background-color: #FCFDFE; }"));
  g.grid = new QGridLayout(g.frame);
  g.grid->setContentsMargins(2, 2, 2, 2);
  g.grid->setSpacing(4);  // 2 px around each cell
  const QFont font = bold_font(9);
  const QFontMetrics fm(font);
  // The headings and the day buttons share this minimum, so a column is equally wide in both. With
  // a zero 7 px wide and width_chars = 6 it is 6 * 7 + 4 = 46 px.
  const int min_width = chars(font, width_chars) + 4;
  const auto& names = calendar::weekday_headings(lang);
  for (int c = 0; c < 7; ++c) {
    auto* l = plain_label(qs(names[static_cast<std::size_t>(c)]), g.frame);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: #60717E; background: transparent; ") + font_css(9));
    l->setMinimumWidth(min_width);
    g.headings[static_cast<std::size_t>(c)] = l;
    g.grid->addWidget(l, 0, c);
    g.grid->setColumnStretch(c, 1);
  }
  // Six rows are enough for any month: 31 days after up to six leading blanks take 37 cells. Row 0
  // holds the headings, so button 16 lands in grid row 1 + 16 / 7 = 3, column 16 % 7 = 2.
  for (int i = 0; i < 42; ++i) {
    auto* b = new QPushButton(g.frame);
    b->setFlat(true);
    b->setAutoDefault(false);
    b->setMinimumSize(min_width, fm.lineSpacing() * 2 + 4);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    // The day is read from the button at the moment of the click, not captured, so one connection
    // serves every month that show_weeks() later puts on the button.
    QObject::connect(b, &QPushButton::clicked, parent, [b, clicked] { clicked(b->property("day").toInt()); });
    g.days[static_cast<std::size_t>(i)] = b;
    g.grid->addWidget(b, 1 + i / 7, i % 7);
  }
  return g;
}

// Shows the month's days in their places and hides the rest; weeks the month lacks take no room.
void show_weeks(QGridLayout* grid, const DayButtons& days, const std::vector<calendar::Week>& weeks,
                const std::function<QString(int day)>& sheet) {
  for (std::size_t i = 0; i < days.size(); ++i) {
    const std::size_t row = i / 7;
    const int day = row < weeks.size() ? weeks[row][i % 7] : 0;
    QPushButton* b = days[i];
    // A day of 0 marks a cell outside the month. A hidden button keeps its earlier "day" property
    // and object name, so neither identifies a day unless the button is also shown.
    b->setVisible(day != 0);
    if (day == 0) continue;
    b->setProperty("day", day);
    b->setObjectName(QStringLiteral("day_%1").arg(day));
    b->setText(QString::number(day));
    b->setStyleSheet(sheet(day));
  }
  // Grid rows are shifted by one for the headings. With five weeks, grid rows 1 to 5 share the
  // height and row 6 gets stretch 0.
  for (int row = 0; row < 6; ++row) grid->setRowStretch(row + 1, static_cast<std::size_t>(row) < weeks.size() ? 1 : 0);
}

// Tests visibility relative to the frame, so it also works before the dialog itself is on screen.
// The test is needed because a hidden button may still carry the same day number from an earlier
// month. Returns null when the month shown lacks the day.
QPushButton* shown_day(const DayButtons& days, int day) {
  for (QPushButton* b : days)
    if (b->isVisibleTo(b->parentWidget()) && b->property("day").toInt() == day) return b;
  return nullptr;
}

// The designed size, or larger when the texts need more in the font this system has; never
// shrinks while the window is open, so moving between months does not make it jump.
void fit_fixed(QDialog* d, QSize designed) {
  // Polishing applies the style sheets first; otherwise the layout would be measured with the
  // wrong fonts.
  d->ensurePolished();
  d->layout()->activate();
  QSize size = designed.expandedTo(d->layout()->totalMinimumSize());
  // Minimum and maximum are equal only once an earlier call has fixed the size, and that size is
  // then the lower bound. If the first call fixed a width of 500 and a later month needs 480, the
  // width stays 500.
  if (d->minimumSize() == d->maximumSize()) size = size.expandedTo(d->minimumSize());
  if (size != d->minimumSize() || size != d->maximumSize()) d->setFixedSize(size);
}

// Runs the body of a slot and turns a standard exception into a logged warning prefixed with
// `what`, since Qt does not support exceptions passing through its event loop. The steps after the
// throwing one are skipped, so a failed state change is not followed by a redraw.
void guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log_warning(std::string(what) + ": " + e.what());
  }
}

// Lower bounds in pixels; fit_fixed() enlarges them when the texts need more room.
constexpr QSize kRangeSize{470, 505};
constexpr QSize kPickerSize{390, 430};

}  // namespace

// ---- date-range calendar ----

RangeCalendarDialog::RangeCalendarDialog(QWidget* over, QLineEdit* from, QLineEdit* to, Lang lang, const Clock& clock,
                                         std::function<void()> refresh_now)
    : QDialog(over, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      state_(from->text().toStdString(), to->text().toStdString(), calendar::today_on(clock), lang),
      from_(from),
      to_(to),
      clock_(clock),
      refresh_now_(std::move(refresh_now)) {
  setObjectName(QStringLiteral("range_calendar"));
  setWindowTitle(qs(vx::tr(CatalogId::calendar_contact, lang, "calendar_title")));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(16, 16, 16, 16);
  v->setSpacing(0);
  v->addLayout(navigation_row(this, title_, 13, [this](int d) { move_month(d); }));
  v->addSpacing(12);
  MonthGrid g = month_grid(this, lang, 6, [this](int day) { choose(day); });
  days_ = g.days;
  v->addWidget(g.frame, 1);
  v->addSpacing(8);
  status_ = plain_label(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->setStyleSheet(QStringLiteral("color: #176B68; ") + font_css(10));
  v->addWidget(status_);

  v->addSpacing(10);
  auto* quick_row = new QHBoxLayout;
  quick_row->setSpacing(5);
  const std::pair<const char*, int> ranges[] = {{"today", 1}, {"days7", 7}, {"days30", 30}};
  for (const auto& [key, days] : ranges) {
    auto* b = plain_button(this, qs(vx::tr(CatalogId::dashboard, lang, key)), key);
    // The init-capture copies the number under a new name, because a structured binding cannot be
    // captured directly before C++20.
    connect(b, &QPushButton::clicked, this, [this, d = days] { quick(d); });
    quick_row->addWidget(b);
  }
  quick_row->addStretch(1);
  v->addLayout(quick_row);

  v->addSpacing(10);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(6);
  auto* clear_b = plain_button(this, qs(vx::tr(CatalogId::calendar_contact, lang, "clear")), "clear");
  auto* apply_b = plain_button(this, qs(vx::tr(CatalogId::calendar_contact, lang, "apply")), "apply", "Accent.Button");
  auto* cancel_b = plain_button(this, qs(vx::tr(CatalogId::calendar_contact, lang, "cancel")), "cancel");
  connect(clear_b, &QPushButton::clicked, this, [this] { clear(); });
  connect(apply_b, &QPushButton::clicked, this, [this] { apply(); });
  connect(cancel_b, &QPushButton::clicked, this, &QDialog::reject);
  actions->addWidget(clear_b);
  actions->addStretch(1);
  actions->addWidget(apply_b);
  actions->addWidget(cancel_b);
  v->addLayout(actions);

  // Sized once for the widest status and a six-week month, so no later state is cut.
  const LocalDateTime sample{2000, 12, 28, 0, 0, 0, 0};
  // A scratch model supplies the sample texts, so the dialog's own state_ is not touched. The
  // first choose() gives the status with only a start, the second the status with both ends; the
  // wider of the two goes into the label before measuring.
  calendar::RangeCalendar widest("", "", sample, lang);
  widest.choose(sample);
  status_->setText(qs(widest.status()));
  const QString start_only = status_->text();
  widest.choose(sample);
  const QString both = qs(widest.status());
  const QFontMetrics sfm(bold_font(10));
  status_->setText(sfm.horizontalAdvance(both) > sfm.horizontalAdvance(start_only) ? both : start_only);
  title_->setText(qs(calendar::month_name(lang, 9)) + QStringLiteral(" 2000"));
  // All 42 buttons are still unhidden here, so the measured height includes six full weeks.
  for (QPushButton* b : days_) b->setText(QStringLiteral("30"));
  fit_fixed(this, kRangeSize);
  render();
}

void RangeCalendarDialog::render() {
  title_->setText(qs(state_.title()));
  // The cast holds because month_grid() makes the frame the parent of every day button and gives
  // that frame a QGridLayout.
  show_weeks(static_cast<QGridLayout*>(days_[0]->parentWidget()->layout()), days_, state_.weeks(), [this](int day) {
    const calendar::DayColors c = calendar::day_colors(state_.role(day));
    // The sheet is rebuilt for each day on every redraw, since a click can change the role of days
    // other than the one clicked. The hover colours replace the role's colours while the pointer
    // is over the button.
    return QStringLiteral(
               "QPushButton { background-color: %1; color: %2; border: none; %3 }"
               " QPushButton:hover { background-color: #CDE6E2; color: #183D3B; }")
        .arg(QLatin1String(c.background), QLatin1String(c.text), font_css(9));
  });
  status_->setText(qs(state_.status()));
  fit_fixed(this, kRangeSize);
}

void RangeCalendarDialog::move_month(int delta) {
  guarded("calendar", [&] {
    state_.move(delta);
    render();
  });
}

void RangeCalendarDialog::quick(int days) {
  guarded("calendar", [&] {
    // The clock is read again on each click, so a dialog left open past midnight counts from the
    // new day.
    state_.quick(days, calendar::today_on(clock_));
    render();
  });
}

void RangeCalendarDialog::choose(int day) {
  guarded("calendar", [&] {
    state_.choose(day);
    render();
  });
}

// Differs from clear() only in the texts the model returns; both take the same path through
// finish().
void RangeCalendarDialog::apply() { finish(state_.apply()); }

void RangeCalendarDialog::clear() { finish(state_.clear()); }

void RangeCalendarDialog::finish(const calendar::RangeCalendar::Texts& texts) {
  guarded("calendar", [&] {
    // Each write also arms the list's debounced refresh; the refresh here is the immediate one.
    from_->setText(qs(texts.from));
    to_->setText(qs(texts.to));
    // Must follow both writes, so that the refresh sees the complete new range and not a new start
    // with the old end. An empty callback is allowed.
    if (refresh_now_) refresh_now_();
  });
  // Outside the guard, so the dialog closes even when a write or the refresh has thrown.
  accept();
}

QPushButton* RangeCalendarDialog::day_button(int day) const { return shown_day(days_, day); }

// ---- birth-date picker ----

BirthDatePickerDialog::BirthDatePickerDialog(QWidget* parent, QLineEdit* target, Lang lang, const Clock& clock)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      state_(target->text().toStdString(), calendar::today_on(clock), lang),
      target_(target) {
  setObjectName(QStringLiteral("birth_date_picker"));
  setWindowTitle(qs(vx::tr(CatalogId::control_center, lang, "birth_date")));
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(14, 14, 14, 14);
  v->setSpacing(0);
  v->addLayout(navigation_row(this, title_, 12, [this](int d) { move_month(d); }));
  v->addSpacing(10);
  MonthGrid g = month_grid(this, lang, 5, [this](int day) { pick(day); });
  days_ = g.days;
  headings_ = g.headings;
  v->addWidget(g.frame, 1);
  v->addSpacing(10);
  // Sample title and day texts for measuring; render() replaces them right after the size is
  // fixed.
  title_->setText(QStringLiteral("September 2000"));
  for (QPushButton* b : days_) b->setText(QStringLiteral("30"));
  fit_fixed(this, kPickerSize);
  render();
}

void BirthDatePickerDialog::render() {
  title_->setText(qs(state_.title()));
  // Days have no roles here, so one sheet built once per redraw serves the whole month. Capturing
  // it by reference is fine because show_weeks() calls the function only before it returns.
  const QString sheet =
      QStringLiteral("QPushButton { background-color: #FFFFFF; color: #253746; border: none; %1 }").arg(font_css(9));
  show_weeks(static_cast<QGridLayout*>(days_[0]->parentWidget()->layout()), days_, state_.weeks(),
             [&sheet](int) { return sheet; });
  fit_fixed(this, kPickerSize);
}

void BirthDatePickerDialog::move_month(int delta) {
  guarded("date picker", [&] {
    state_.move(delta);
    render();
  });
}

void BirthDatePickerDialog::pick(int day) {
  // A single click on a day completes the choice, with no apply step. If pick() throws, the target
  // keeps its text, yet the dialog still closes.
  guarded("date picker", [&] { target_->setText(qs(state_.pick(day))); });
  accept();
}

QPushButton* BirthDatePickerDialog::day_button(int day) const { return shown_day(days_, day); }

void open_range_calendar(QWidget* over, QLineEdit* from, QLineEdit* to, Lang lang, const Clock& clock,
                         std::function<void()> refresh_now) {
  RangeCalendarDialog dialog(over, from, to, lang, clock, std::move(refresh_now));
  // Blocks until the dialog closes. The result code is not needed: apply and clear have already
  // written to the entries, and cancel leaves them as they were.
  dialog.exec();
}

void open_birth_date_picker(QWidget* parent, QLineEdit* target, Lang lang, const Clock& clock) {
  BirthDatePickerDialog dialog(parent, target, lang, clock);
  dialog.exec();
}

}  // namespace vx
