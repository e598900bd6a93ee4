#pragma once
// Pieces the settings windows share: a spin box that takes any typed text (its arrows keep to a
// range, the save rules read its text), the image and colour choosers behind one replaceable
// seam so that tests never wait on a dialog, and the drawing of a report page as a gallery
// thumbnail or as the print settings preview.
#include <QAbstractSpinBox>
#include <QColor>
#include <QImage>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/catalog.hpp"
#include "common/records.hpp"
#include "ui_model/design_settings.hpp"

class QCheckBox;
class QPainter;
class QScrollArea;
class QLineEdit;
class QWidget;

namespace vx {

class ArrowSpin : public QAbstractSpinBox {
 public:
  // `chars`: the width in digits.
  ArrowSpin(long long low, long long high, int chars, QWidget* parent = nullptr);
  QString value_text() const;
  void set_value_text(const QString& text);
  void set_step(long long step) { step_ = step; }
  // Each arrow click or arrow key, after the text changed.
  std::function<void()> on_step;

  void stepBy(int steps) override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  StepEnabled stepEnabled() const override;
  QValidator::State validate(QString& input, int& pos) const override;

 private:
  long long low_, high_;
  int chars_;
  long long step_ = 1;
};

// The fields of a settings form by preference key, read into and shown from a settings::Form.
struct FormWidgets {
  std::map<std::string, QLineEdit*, std::less<>> texts;
  std::map<std::string, ArrowSpin*, std::less<>> spins;
  std::map<std::string, QCheckBox*, std::less<>> flags;
  settings::Form read(std::string preset) const;
  void show_numbers_and_flags(const settings::Form& form) const;
};

// Lays `change` over the preferences read afresh and writes them, unless it gives false; a failed
// write is logged under `who` and gives false (the windows then end the action without a box).
bool write_settings(const std::filesystem::path& prefs_file, const char* who,
                    const std::function<bool(ojson&)>& change);

// A vertically scrolling column (no frame, no horizontal bar) whose inner widget, returned, has
// the given background and follows the column's width.
QWidget* scroll_column(QWidget* parent, QScrollArea** area, const char* background);

// The choosers. Empty text or an invalid colour: cancelled.
struct SettingsDialogs {
  // `images_only_filter`: the image patterns ("*.png *.jpg ...").
  std::function<QString(QWidget* parent, const QString& images_filter)> open_image;
  std::function<QColor(QWidget* parent, const QColor& start)> choose_color;
};
// Qt's file and colour dialogs unless a test put others in their place.
SettingsDialogs& settings_dialogs();

// The design tab's card thumbnail, 178 x 224: the final design of the template key for the saved
// preferences, in the custom colours when valid, else the card's own.
inline constexpr int kThumbnailWidth = 178;
inline constexpr int kThumbnailHeight = 224;
QImage render_thumbnail(std::string_view key, bool selected, const ojson& prefs, Lang lang);

// The full settings window's card thumbnail, 178 x 224: a sketch of the template's registry
// colours and header layout, with a foot that varies with the card's place in the gallery.
QImage draw_template_thumb(std::string_view key, bool selected);

// The print settings preview of a design's elements on a canvas of `size`.
void paint_preview(QPainter& p, const ojson& design, QSize size);

}  // namespace vx
