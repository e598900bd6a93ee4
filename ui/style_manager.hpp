#pragma once
// The Qt side of the style table: every applied style set regenerates the application's style
// sheet, on the flat Fusion base. Icons and the brand image come from assets/icons/ beside the
// program, each loaded at most once per cache.
#include <QPixmap>
#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui_model/styles.hpp"
#include "ui_model/theme.hpp"

class QLabel;
class QMainWindow;
class QPushButton;
class QWidget;

namespace vx {

inline constexpr const char* kStyleProperty = "vxStyle";
// Set on every window but the main one: its widgets keep the light palette they were drawn for.
inline constexpr const char* kOwnDesignProperty = "vxOwnDesign";

// Names a widget's style; the style sheet's selectors pick it up at the next polish.
void set_style_name(QWidget* widget, const char* style);

class StyleManager {
 public:
  // Merges the set into the table and applies the regenerated sheet to the application.
  void apply(const StyleSet& set);
  // The display preferences' set. The table as the light theme would have it is kept beside, for
  // the windows drawn on their own light colours.
  void apply_theme(const UiPrefs& prefs);
  const StyleTable& table() const { return table_; }
  const QString& sheet() const { return sheet_; }
  int sheets_applied() const { return sheets_applied_; }

  // The family when installed, else the closest installed one in width (off: the system font's).
  static std::string font_family(const std::string& wanted);
  static void set_narrow_stand_in(bool on);
  // The flat base chosen at the first set ("fusion").
  static QString base_style_name();

 private:
  void regenerate();

  StyleTable table_;
  StyleTable light_;
  std::optional<StyleSet> dark_colours_;
  QString sheet_;
  int sheets_applied_ = 0;
  static QString base_style_name_;
};

// The folders `assets/icons/` is looked for in: the program's own folder.
std::vector<std::filesystem::path> asset_dirs();

class ImageCache {
 public:
  explicit ImageCache(std::vector<std::filesystem::path> dirs = asset_dirs()) : dirs_(std::move(dirs)) {}
  // The image `<name>.png`, or nullptr; a missing or unreadable file is remembered as missing.
  const QPixmap* get(const std::string& name);
  int loads() const { return loads_; }
  // Every name asked for so far, and those of them that had no loadable file.
  std::vector<std::string> asked() const;
  std::vector<std::string> missing() const;

 private:
  std::vector<std::filesystem::path> dirs_;
  std::map<std::string, std::optional<QPixmap>> cache_;
  int loads_ = 0;
};

// Qt's scale factor for the whole program: the display preferences' scale, clamped to 0.8 .. 1.6,
// times the factor the desktop already asks for (QT_SCALE_FACTOR). It must run before the
// QApplication exists; at scale 1 it leaves the desktop's setting alone.
void set_toolkit_scaling(const UiPrefs& prefs);

// A button with the text, in the style, with the icon at the left when it loads.
QPushButton* make_button(QWidget* parent, ImageCache& icons, const std::string& icon, const QString& text,
                         const char* style = "Dashboard.Secondary.Button");

// The first direct child label of `header` reading "VX" shows the brand image, else "TQ"; the
// app icon becomes the window's and every later window's icon when it loads.
void apply_branding(QWidget* header, ImageCache& images, QMainWindow* window);

}  // namespace vx
