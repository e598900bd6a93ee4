#include "ui/style_manager.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include "common/log.hpp"
#include "ui/app_filter.hpp"

#include <cmath>

namespace vx {

void set_style_name(QWidget* widget, const char* style) {
  if (!widget) return;
  widget->setProperty(kStyleProperty, QString::fromLatin1(style));
}

namespace {
std::map<std::string, std::string> known_families;
bool narrow_stand_in = true;
}  // namespace

void StyleManager::set_narrow_stand_in(bool on) {
  narrow_stand_in = on;
  known_families.clear();
}

std::string StyleManager::font_family(const std::string& wanted) {
  auto& known = known_families;
  auto it = known.find(wanted);
  if (it != known.end()) return it->second;
  QString family = QString::fromStdString(wanted);
  std::string out = wanted;
  if (!QFontDatabase::hasFamily(family)) {
    // The windows' widths were laid out for a narrow face; where it is missing the closest installed
    // one in width stands in, so texts keep to their columns. The log views want a fixed-width face.
    static const char* const narrow[] = {"Liberation Sans", "Arimo"};
    out.clear();
    if (wanted != "Consolas" && narrow_stand_in)
      for (const char* f : narrow)
        if (QFontDatabase::hasFamily(QString::fromLatin1(f))) {
          out = f;
          break;
        }
    if (out.empty()) {
      QFont fallback =
          wanted == "Consolas" ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
      out = fallback.family().toStdString();
    }
  }
  known.emplace(wanted, out);
  return out;
}

QString StyleManager::base_style_name_;

namespace {

// Every window but the main one is drawn on its own light colours (cards, canvases, boxes): its
// widgets take the plain styles in the light palette whatever the theme. A widget marks its
// window as it is first polished, so the mark is there before any of the window's rules apply.
class OwnDesignMarker final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    if (ev->type() == QEvent::Polish && watched->isWidgetType()) {
      QWidget* window = static_cast<QWidget*>(watched)->window();
      if (!qobject_cast<QMainWindow*>(window) && !window->property(kOwnDesignProperty).isValid())
        window->setProperty(kOwnDesignProperty, true);
    }
    return false;
  }
};

void mark_own_designs() { install_app_filter_once<OwnDesignMarker>("vx_own_design_marker"); }

}  // namespace

QString StyleManager::base_style_name() { return base_style_name_; }

void StyleManager::apply(const StyleSet& set) {
  table_.apply(set);
  light_.apply(set);
  if (dark_colours_) table_.apply(*dark_colours_);
  regenerate();
}

void StyleManager::apply_theme(const UiPrefs& prefs) {
  table_.apply(theme_style_set(prefs));
  UiPrefs light = prefs;
  light.theme = "light";
  light_.apply(theme_style_set(light));
  if (prefs.theme == "dark")
    dark_colours_ = theme_colour_set("dark");
  else
    dark_colours_.reset();
  regenerate();
}

void StyleManager::regenerate() {
  // The flat base on which every option takes effect.
  // (Once a sheet is set the application's style is the sheet's wrapper, so remember the choice.)
  if (base_style_name_.isEmpty()) {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
      base_style_name_ = fusion->name().toLower();
      QApplication::setStyle(fusion);
    } else {
      base_style_name_ = QStringLiteral("-");  // a toolkit without it keeps its theme
    }
  }
  mark_own_designs();
  StyleSheetOptions opts;
  opts.family = [](const std::string& f) { return font_family(f); };
  opts.property = kStyleProperty;
  opts.own_design = &light_;
  opts.own_design_property = kOwnDesignProperty;
  sheet_ = QString::fromStdString(render_style_sheet(table_, opts));
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->setStyleSheet(sheet_);
    ++sheets_applied_;
  }
}

void set_toolkit_scaling(const UiPrefs& prefs) {
  const double s = theme_metrics(prefs.ui_scale).toolkit_scaling;
  if (s == 1.0) return;
  double desktop = 1.0;
  bool ok = false;
  const double asked = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
  if (ok && std::isfinite(asked) && asked > 0) desktop = asked;
  qputenv("QT_SCALE_FACTOR", QByteArray::number(desktop * s, 'g', 6));
}

std::vector<std::filesystem::path> asset_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (QCoreApplication::instance()) dirs.emplace_back(QCoreApplication::applicationDirPath().toStdString());
  return dirs;
}

const QPixmap* ImageCache::get(const std::string& name) {
  auto it = cache_.find(name);
  if (it == cache_.end()) {
    std::optional<QPixmap> image;
    if (auto path = find_asset(dirs_, name + ".png")) {
      ++loads_;
      QPixmap p;
      if (p.load(QString::fromStdString(path->string())) && !p.isNull()) image = std::move(p);
    }
    it = cache_.emplace(name, std::move(image)).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::vector<std::string> ImageCache::asked() const {
  std::vector<std::string> out;
  for (const auto& [name, image] : cache_) out.push_back(name);
  return out;
}

std::vector<std::string> ImageCache::missing() const {
  std::vector<std::string> out;
  for (const auto& [name, image] : cache_)
    if (!image) out.push_back(name);
  return out;
}

QPushButton* make_button(QWidget* parent, ImageCache& icons, const std::string& icon, const QString& text,
                         const char* style) {
  auto* b = new QPushButton(text, parent);
  set_style_name(b, style);
  if (!icon.empty()) {
    if (const QPixmap* p = icons.get(icon)) {
      b->setIcon(QIcon(*p));
      b->setIconSize(QSize(18, 18));
    }
  }
  return b;
}

void apply_branding(QWidget* header, ImageCache& images, QMainWindow* window) {
  if (header) {
    for (QObject* child : header->children()) {
      auto* label = qobject_cast<QLabel*>(child);
      if (!label || label->text().trimmed() != QLatin1String("VX")) continue;
      if (const QPixmap* brand = images.get("tavelo_brand")) {
        label->setPixmap(brand->scaledToHeight(std::min(brand->height(), 44), Qt::SmoothTransformation));
        label->setAlignment(Qt::AlignCenter);
      } else {
        label->setText(QStringLiteral("TQ"));
      }
      break;
    }
  }
  try {
    if (const QPixmap* app_icon = images.get("tavelo_app")) {
      QIcon icon(*app_icon);
      if (window) window->setWindowIcon(icon);
      QApplication::setWindowIcon(icon);
    }
  } catch (...) {
    log_warning("Branding: the window icon was not set");
  }
}

}  // namespace vx
