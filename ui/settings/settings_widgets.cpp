/*
 * Holds the settings windows' shared parts: the spin box, the form reader and writer, the
 * preference save, the replaceable dialogs and the page drawings. Form values travel as text:
 * ArrowSpin keeps what was typed, FormWidgets gathers it into a Form by key, and write_settings()
 * runs the caller's change inside the store. The drawings read a design's "elements" array, place
 * each object with element_box() and choose its look by "type", with text as the default case.
 * draw_template_thumb() differs in using fixed coordinates and the template's layout name instead
 * of a design.
 */
#include "ui/settings/settings_widgets.hpp"

#include "ui/fitting.hpp"
#include "ui/wheel_rule.hpp"

#include <QCheckBox>
#include <QColorDialog>
#include <QFileDialog>
#include <QFont>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/log.hpp"
#include "common/prefs.hpp"
#include "common/text.hpp"
#include "reports/print_design.hpp"
#include "reports/templates.hpp"
#include "ui/style_manager.hpp"
#include "ui_model/design_settings.hpp"
#include "ui_model/styles.hpp"

namespace vx {
namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Gives the fallback when the key is missing, is not a string or does not name a colour Qt can
// parse, so a damaged design still gets drawn.
QColor color_of(const ojson& element, const char* key, const QColor& fallback) {
  auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return fallback;
  QColor c(qs(it->get_ref<const std::string&>()));
  return c.isValid() ? c : fallback;
}

// Tells a usable colour from a missing or unreadable one. The drawings ask this before filling a
// text background, where no fill is wanted by default.
bool has_color(const ojson& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() && QColor(qs(it->get_ref<const std::string&>())).isValid();
}

// A missing key and a value of another type both read as empty text, so a lookup in a design does
// not throw on a wrong type.
std::string text_of(const ojson& element, const char* key) {
  auto it = element.find(key);
  return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QRectF rect_of(const settings::Box& b) { return {b.x, b.y, b.w, b.h}; }

QFont drawing_font(int points, bool bold) {
  QFont f(QString::fromStdString(StyleManager::font_family(kStyleFont)));
  // Qt rejects point sizes of zero or less, so the size is held at one or more.
  f.setPointSize(std::max(1, points));
  f.setBold(bold);
  return f;
}

void box(QPainter& p, const QRectF& r, const QColor& fill, const QColor& outline) {
  // A default-constructed colour is invalid, so passing {} as the outline draws the fill without a
  // border.
  p.setPen(outline.isValid() ? QPen(outline, 1) : QPen(Qt::NoPen));
  p.setBrush(fill);
  p.drawRect(r);
}

void line(QPainter& p, QPointF a, QPointF b, const QColor& c, double width = 1) {
  p.setPen(QPen(c, width));
  p.drawLine(a, b);
}

// A quadratic spline through the first and last point, pulled toward the ones between.
QPainterPath smooth_path(const std::vector<QPointF>& pts) {
  // Needs at least one point, since front() of an empty list is undefined. One or two points give
  // a path with no curve in it.
  QPainterPath path(pts.front());
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    // Inner points act as control points, and a segment ends halfway to the next one, which keeps
    // the joints smooth. With four points the first segment bends at point 1 and ends midway
    // between 1 and 2; the second bends at point 2 and ends on point 3.
    const QPointF end = i + 2 == pts.size() ? pts[i + 1] : (pts[i] + pts[i + 1]) / 2;
    path.quadTo(pts[i], end);
  }
  return path;
}

}  // namespace

// ---- ArrowSpin -------------------------------------------------------------------------------

ArrowSpin::ArrowSpin(long long low, long long high, int chars, QWidget* parent)
    : QAbstractSpinBox(parent), low_(low), high_(high), chars_(chars) {
  install_wheel_rule();
  // Holding an arrow down makes the steps come faster.
  setAccelerated(true);
  setKeyboardTracking(true);
}

// The text is the value: no number is stored beside it, so an unreadable entry is returned just as
// it was typed.
QString ArrowSpin::value_text() const { return lineEdit()->text(); }

void ArrowSpin::set_value_text(const QString& text) { lineEdit()->setText(text); }

namespace {
// The whole number a field's text steps from: a fraction is cut off.
std::optional<long long> step_base(const QString& text) {
  if (auto n = settings::field_number(text.toStdString())) return n;
  // The bound keeps the cast inside the range of long long, and it also turns away NaN, which
  // fails the comparison. "12.7" steps from 12 and "-3.9" from -3, as trunc() cuts toward zero.
  if (auto d = parse_double(text.toStdString()); d && std::abs(*d) < 1e15)
    return static_cast<long long>(std::trunc(*d));
  return std::nullopt;
}
}  // namespace

void ArrowSpin::stepBy(int steps) {
  std::optional<long long> n = step_base(value_text());
  // A negative `steps` counts down. With limits 6 and 72, five steps of 1 up from "70" stop at 72.
  // From text with no number in it, up goes to the low limit and down to the high one.
  const long long v = n ? std::clamp(*n + steps * step_, low_, high_) : (steps > 0 ? low_ : high_);
  set_value_text(QString::number(v));
  // Called after the new text is in place, so a listener reads the stepped value. The callback is
  // optional.
  if (on_step) on_step();
}

QAbstractSpinBox::StepEnabled ArrowSpin::stepEnabled() const {
  std::optional<long long> n = step_base(value_text());
  // Both arrows stay usable on an empty or unreadable field, so a click can bring it back to a
  // number.
  if (!n) return StepUpEnabled | StepDownEnabled;
  StepEnabled e = StepNone;
  // A typed value may lie outside the limits. Above the high limit only the down arrow works, and
  // its first step is clamped into the range.
  if (*n < high_) e |= StepUpEnabled;
  if (*n > low_) e |= StepDownEnabled;
  return e;
}

// Anything may be typed; the save decides what a text means.
QValidator::State ArrowSpin::validate(QString&, int&) const { return QValidator::Acceptable; }

QSize ArrowSpin::sizeHint() const {
  ensurePolished();
  const QFontMetrics fm(font());
  QStyleOptionSpinBox opt;
  initStyleOption(&opt);
  // The width follows the character count given to the constructor, not the limits. With a digit 7
  // pixels wide and 9 characters it is 71 pixels; the style then adds the frame and the arrows.
  const QSize text(fm.horizontalAdvance(QLatin1Char('0')) * chars_ + 8, std::max(fm.height() + 6, 24));
  return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this);
}

QWidget* scroll_column(QWidget* parent, QScrollArea** area_out, const char* background) {
  auto* area = frameless_scroll(parent);
  // There is no sideways scrolling, so the caller has to make the area wide enough for its
  // content, as the print settings window does from the size hint.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget(area);
  inner->setObjectName(QStringLiteral("SettingsColumn"));
  // The rule is tied to the object name, so the background applies to the column and not to the
  // widgets inside it.
  inner->setStyleSheet(QStringLiteral("#SettingsColumn { background: %1; }").arg(QLatin1String(background)));
  area->setWidget(inner);
  // The caller puts its layout on the returned inner widget but places the area itself in the
  // window; `area_out` may be null if the area is not needed.
  if (area_out) *area_out = area;
  return inner;
}

// Takes the numbers as typed text and checks nothing; whether an entry is acceptable is decided by
// the code that collects the form.
settings::Form FormWidgets::read(std::string preset) const {
  settings::Form f;
  f.preset = std::move(preset);
  for (const auto& [key, e] : texts) f.set_text(key, e->text().toStdString());
  for (const auto& [key, s] : spins) f.set_number(key, s->value_text().toStdString());
  for (const auto& [key, c] : flags) f.set_flag(key, c->isChecked());
  return f;
}

// A widget whose key has no value in `form` keeps what it shows. Entries and the preset are left
// alone. A changed widget emits its usual signals, so connected redraws run.
void FormWidgets::show_numbers_and_flags(const settings::Form& form) const {
  for (const auto& [key, s] : spins)
    if (const std::string* n = form.number(key)) s->set_value_text(QString::fromStdString(*n));
  for (const auto& [key, c] : flags)
    if (auto on = form.flag(key)) c->setChecked(*on);
}

bool write_settings(const std::filesystem::path& prefs_file, const char* who,
                    const std::function<bool(ojson&)>& change) {
  try {
    // False can mean a refused change as well as a failed write; only an exception is logged.
    // Callers should report success on true alone.
    return PrefsStore(prefs_file).update_if(change);
  } catch (const std::exception& e) {
    log_warning(std::string(who) + ": the preferences were not written: " + e.what());
    return false;
  }
}

// ---- dialogs ---------------------------------------------------------------------------------

SettingsDialogs& settings_dialogs() {
  // One shared set, created on first use and returned by reference, so a function assigned to it
  // serves later callers too. On cancel the image dialog gives an empty path and the colour dialog
  // an invalid colour.
  static SettingsDialogs dialogs{
      [](QWidget* parent, const QString& images_filter) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                            QStringLiteral("Images (%1);;All files (*)").arg(images_filter));
      },
      [](QWidget* parent, const QColor& start) { return QColorDialog::getColor(start, parent); },
  };
  return dialogs;
}

// ---- drawings --------------------------------------------------------------------------------

QImage render_thumbnail(std::string_view key, bool selected, const ojson& prefs, Lang lang) {
  // Built from the given preferences, so the thumbnail shows the user's own changes and not just
  // the bare template.
  const PrintDesign design = legacy_print_design(key, prefs, language_code(lang));
  const TemplateCatalogSpec* card = template_catalog_spec(key);
  const std::string custom_accent = custom_color(prefs, pref::custom_accent.name);
  const std::string custom_soft = custom_color(prefs, pref::custom_soft.name);
  // A custom colour from the preferences wins, then the template's own, then a fixed one for a key
  // with no catalog entry.
  const QColor accent(qs(!custom_accent.empty() ? custom_accent : card ? card->accent : "#0F766E"));
  const QColor soft(qs(!custom_soft.empty() ? custom_soft : card ? card->soft : "#E7F8F5"));

  QImage img(kThumbnailWidth, kThumbnailHeight, QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor(0xE8, 0xEE, 0xF5));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(selected ? accent : QColor(0xCB, 0xD5, 0xE1), 2));
  p.setBrush(Qt::NoBrush);
  // The pen is two pixels wide and centred on its line, so an inset of one pixel places the
  // frame's outer edge exactly on the image's edge.
  p.drawRect(QRectF(1, 1, kThumbnailWidth - 2, kThumbnailHeight - 2));
  box(p, QRectF(12, 7, 152, 209), Qt::white, QColor(0x94, 0xA3, 0xB8));

  const settings::PageView& view = settings::kThumbnailPage;
  auto elements = design.find("elements");
  // Without a list of elements the card remains an empty page inside its frame.
  if (elements == design.end() || !elements->is_array()) return img;
  for (const ojson& e : *elements) {
    if (!e.is_object()) continue;
    const std::string type = text_of(e, "type");
    const QRectF r = rect_of(settings::element_box(e, view));
    if (type == "image") {
      box(p, r, soft, accent);
    } else if (type == "patient") {
      box(p, r, Qt::white, accent);
      box(p, QRectF(r.x(), r.y(), r.width() * 0.28, r.height()), color_of(e, "label_bg", soft), {});
    } else if (type == "table") {
      box(p, r, Qt::white, accent);
      // The header band is 14 percent of the table's height but at most 10 pixels: a height of 60
      // gives 8.4, a height of 100 gives 10.
      const double hb = std::min(10.0, 0.14 * r.height());
      box(p, QRectF(r.x(), r.y(), r.width(), hb), color_of(e, "header_bg", accent), {});
      const double step = std::max(5.0, (r.height() - hb) / 5);
      for (int n = 1; n <= 4; ++n) {
        const double y = r.y() + hb + n * step;
        line(p, {r.x(), y}, {r.right(), y}, QColor(0xD6, 0xDE, 0xE8));
      }
    } else if (type == "graphics") {
      box(p, r, soft, accent);
      p.setPen(QPen(accent, 2));
      p.setBrush(Qt::NoBrush);
      p.drawPath(smooth_path({{r.x() + 4, r.y() + r.height() - 5},
                              {r.x() + 0.3 * r.width(), r.y() + 0.45 * r.height()},
                              {r.x() + 0.55 * r.width(), r.y() + 0.72 * r.height()},
                              {r.x() + r.width() - 4, r.y() + 4}}));
    } else if (!text_of(e, "text").empty()) {
      if (has_color(e, "bg")) box(p, r, color_of(e, "bg", Qt::white), {});
      const double y = r.y() + r.height() / 2;
      // Text is too small to read here, so a bar through the middle of its box stands for it. The
      // bar's thickness is a ninth of the height, rounded down, and at least one pixel: a height
      // of 20 gives 2.
      const double width = std::max(1.0, std::floor(r.height() / 9));
      line(p, {r.x() + 2, y}, {r.x() + std::max(8.0, r.width() - 2), y}, color_of(e, "color", accent), width);
    }
  }
  return img;
}

// Draws a schematic card from the key alone. No preferences are read, so custom colours do not
// appear here; the layout picks the head, the accent and soft colours tint it, and the middle part
// is the same for each template.
QImage draw_template_thumb(std::string_view key, bool selected) {
  const ReportTemplate* entry = find_template(key);
  const QColor accent(qs(entry ? entry->accent : "#0F766E"));
  const QColor soft(qs(entry ? entry->soft : "#E7F8F5"));
  const std::string layout = template_spec(key).layout;
  const QColor outline(0xCB, 0xD5, 0xE1), ink(0x94, 0xA3, 0xB8), rule(0xD6, 0xDE, 0xE8);
  // The coordinates below are written as two opposite corners, while QRectF's four-number form
  // expects a width and a height.
  auto corners = [](double x1, double y1, double x2, double y2) { return QRectF(QPointF(x1, y1), QPointF(x2, y2)); };

  QImage img(kThumbnailWidth, kThumbnailHeight, QImage::Format_ARGB32_Premultiplied);
  img.fill(QColor(0xE8, 0xEE, 0xF5));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(selected ? accent : outline, 2));
  p.setBrush(Qt::NoBrush);
  p.drawRect(QRectF(1, 1, kThumbnailWidth - 2, kThumbnailHeight - 2));
  box(p, corners(12, 8, 166, 216), Qt::white, ink);

  // The head shows the layout: a filled band with a white mark, a centred mark over a line, or a
  // mark at the right. Other layout names get the mark at the left.
  if (layout == kLayoutBand) {
    box(p, corners(18, 14, 160, 45), accent, {});
    box(p, corners(23, 19, 48, 39), Qt::white, {});
  } else if (layout == kLayoutCenter) {
    box(p, corners(75, 14, 103, 35), soft, accent);
    line(p, {48, 44}, {132, 44}, accent, 4);
  } else if (layout == kLayoutRight) {
    line(p, {22, 20}, {105, 20}, accent, 4);
    box(p, corners(128, 14, 155, 38), soft, accent);
  } else {
    box(p, corners(20, 14, 47, 37), soft, accent);
    line(p, {58, 21}, {152, 21}, accent, 4);
  }

  box(p, corners(20, 55, 158, 88), soft, outline);
  for (double y : {64.0, 74.0, 83.0}) line(p, {27, y}, {151, y}, ink);

  box(p, corners(20, 98, 158, 175), Qt::white, accent);
  box(p, corners(20, 98, 158, 112), accent, {});
  // The header ends at 112 and the lines follow 14 pixels apart, the last at 168, which leaves a
  // shorter row above the table's edge at 175.
  for (double y : {126.0, 140.0, 154.0, 168.0}) line(p, {20, y}, {158, y}, rule);
  for (double x : {82.0, 112.0, 136.0}) line(p, {x, 98}, {x, 175}, rule);

  // The foot tells neighbouring cards apart: a curve, a ring or bars by the card's place.
  const int place = std::max(0, curated_template_index(key)) % 5;
  if (place == 0 || place == 3) {
    box(p, corners(20, 183, 93, 207), soft, accent);
    p.setPen(QPen(accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawPath(smooth_path({{26, 202}, {38, 190}, {50, 199}, {64, 187}, {82, 197}}));
  } else if (place == 1 || place == 4) {
    p.setPen(QPen(accent, 2));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(corners(114, 183, 151, 210));
  } else {
    // The whole-number division makes the bars rise from left to right: x = 27 gives a height of
    // 3, x = 73 gives 9 and x = 142 gives 17.
    for (int x : {27, 50, 73, 96, 119, 142}) box(p, corners(x, 207 - (x / 8) % 18, x + 11, 207), accent, {});
  }
  return img;
}

// Fits a page of 800 by 1100 units into the canvas: preview_page() supplies the scale and the top
// left corner, and the same view places the elements, so page and content grow together.
void paint_preview(QPainter& p, const ojson& design, QSize size) {
  const settings::PageView v = settings::preview_page(size.width(), size.height());
  const double s = v.scale;
  p.setRenderHint(QPainter::Antialiasing);
  // The shadow is painted first, eight pixels down and right, so the white page covers all of it
  // but two edges.
  box(p, QRectF(v.left + 8, v.top + 8, 800 * s, 1100 * s), QColor(0xCB, 0xD5, 0xE1), {});
  box(p, QRectF(v.left, v.top, 800 * s, 1100 * s), Qt::white, QColor(0xDC, 0xE4, 0xEE));
  auto elements = design.find("elements");
  if (elements == design.end() || !elements->is_array()) return;
  const QColor outline(0xCB, 0xD5, 0xE1), rule(0xE2, 0xE8, 0xF0), faint(0xF8, 0xFA, 0xFC);
  // Elements are painted in list order, so a later one covers an earlier one where they overlap.
  for (const ojson& e : *elements) {
    if (!e.is_object()) continue;
    const std::string type = text_of(e, "type");
    const QRectF r = rect_of(settings::element_box(e, v));
    const QColor ink = color_of(e, "color", QColor(0x17, 0x20, 0x33));
    auto word = [&](const char* text, double size) {
      p.setPen(ink);
      // The size follows the page's scale but does not fall below 6 points: 9 at a scale of 0.6
      // would be 5, so 6 is used.
      p.setFont(drawing_font(std::max(6, static_cast<int>(size * s)), true));
      p.drawText(r, Qt::AlignCenter, QString::fromLatin1(text));
    };
    if (type == "image") {
      box(p, r, faint, outline);
      word("LOGO", 9);
    } else if (type == "patient") {
      box(p, r, Qt::white, outline);
      const QColor label = color_of(e, "label_bg", QColor(0xF1, 0xF5, 0xF9));
      // The box is divided into fifths, and the first four get a label cell and a line below. At a
      // height of 100 the lines lie at 20, 40, 60 and 80.
      for (int row = 0; row <= 3; ++row) {
        box(p, QRectF(r.x(), r.y() + row * r.height() / 5, 0.25 * r.width(), r.height() / 5), label, {});
        const double y = r.y() + (row + 1) * r.height() / 5;
        line(p, {r.x(), y}, {r.right(), y}, rule);
      }
    } else if (type == "table") {
      box(p, r, Qt::white, outline);
      // The header takes 12 percent of the height, capped at 32 page units. A table 200 pixels
      // high at a scale of 0.7 gets 22.4 pixels, not 24.
      const double band = std::min(0.12 * r.height(), 32 * s);
      box(p, QRectF(r.x(), r.y(), r.width(), band), color_of(e, "header_bg", QColor(0x0F, 0x76, 0x6E)), {});
      for (int row = 1; row <= 7; ++row) {
        const double y = r.y() + band + row * (r.height() - band) / 8;
        line(p, {r.x(), y}, {r.right(), y}, rule);
      }
    } else if (type == "graphics") {
      box(p, r, faint, outline);
      word("GRAFIK", 8);
    } else {
      if (has_color(e, "bg")) box(p, r, color_of(e, "bg", Qt::white), {});
      const QString text = qs(text_of(e, "text")).left(62);
      // Checked after the background is filled, so an element with a colour and no text still
      // shows as a coloured block.
      if (text.isEmpty()) continue;
      // A missing or unreadable size counts as 8.
      const long long size = e.contains("size") ? json_whole_number(e["size"]).value_or(8) : 8;
      const bool bold = e.contains("bold") && e["bold"].is_boolean() && e["bold"].get<bool>();
      p.setPen(ink);
      p.setFont(drawing_font(std::max(6, static_cast<int>(static_cast<double>(size) * s)), bold));
      const std::string align = text_of(e, "align");
      const QRectF inner = r.adjusted(3, 0, -3, 0);
      const Qt::Alignment h = align == "center" ? Qt::AlignHCenter : align == "right" ? Qt::AlignRight : Qt::AlignLeft;
      // Centred text uses the whole box; left and right aligned text keeps three pixels from the
      // sides. Text longer than its box runs past the edge instead of being cut off.
      p.drawText(align == "center" ? r : inner, h | Qt::AlignVCenter | Qt::TextDontClip, text);
    }
  }
}

}  // namespace vx
