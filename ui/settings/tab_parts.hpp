#pragma once
// Pieces the parameter and formula tabs share: the button icons, wrapped notes and captioned fields.
#include <QLayout>
#include <QString>

#include <string>
#include <vector>

class QLabel;
class QLayoutItem;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

namespace vx {

class ImageCache;

// The icons of the settings tabs, loaded once for the program.
ImageCache& settings_icons();
// A button with its icon, caption and style, found by its object name.
QPushButton* named_button(QWidget* parent, const char* name, const std::string& icon, const QString& caption,
                          const char* style);
// The code a list row stands for, and the code of the selected row ("" when none is).
QString row_code(const QTreeWidgetItem* item);
std::string selected_row_code(const QTreeWidget* list);
// Selects the row, gives the list the focus and scrolls the row into view.
void select_row(QTreeWidget* list, QTreeWidgetItem* item);
// Puts the tab into the frame inside a scroll area: where the frame is lower than the tab, the tab
// scrolls rather than squeezing its fields.
void place_tab(QWidget* frame, QWidget* tab);
// A wrapped label in a text colour ("#64748B").
QLabel* note_label(QWidget* parent, const QString& text, const char* colour);
// The caption above the field, added to `into`.
void add_captioned(QVBoxLayout* into, QWidget* parent, const QString& caption, QWidget* field);

// Two columns of widgets side by side where both fit at their narrowest, sharing the width beyond
// that by their stretch; else the second under the first, both at the full width and each widget
// as high as its content asks (a scroll area shows its content whole), so that the page scrolls
// down instead of sideways. Beside each other, each column is as high as the layout, its growing
// widgets taking what the others leave.
class SideBySide : public QLayout {
 public:
  // `gap`: between the columns, and between the first and the second when one is over the other.
  explicit SideBySide(int gap, QWidget* parent = nullptr);
  ~SideBySide() override;

  void add(int column, QWidget* widget, bool grows = false);
  void set_stretch(int first, int second);
  // Whether the last geometry put the columns one over the other.
  bool stacked() const { return stacked_; }

  void addItem(QLayoutItem* item) override;  // to the first column
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal | Qt::Vertical; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  struct Entry {
    QLayoutItem* item;
    bool grows;
  };
  int narrowest(int column) const;
  bool side_by_side(int inner_width) const;
  std::pair<int, int> widths(int inner_width) const;
  int height_of(const Entry& e, int width, bool whole) const;
  int column_height(int column, int width, bool whole) const;
  void place(int column, const QRect& rect, bool whole) const;

  std::vector<Entry> columns_[2];
  int gap_;
  int stretch_[2] = {1, 1};
  bool stacked_ = false;
  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
};

// Breaks tab titles onto two lines at their middle space, the widest first, while the titles on one
// line would be wider than the tab widget, so that every tab stays in view without scroll arrows;
// again at each resize. The titles to keep are the ones set when this is called.
void wrap_tab_titles(QTabWidget* tabs);

}  // namespace vx
