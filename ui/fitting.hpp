#pragma once
// Widgets and layouts that fit their texts in whatever font the system gives: the designed widths
// are minimums, a row of tools moves under its title when both do not fit, and a text that still
// cannot fit ends in "…" and shows itself whole as a tooltip.
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QFont>
#include <QHash>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

class QScrollArea;
class QTreeView;

namespace vx {

// One line of text, cut at the right end with "…" when the label is narrower than its text; the
// whole text is then its tooltip. text() stays the whole text.
class ElidedLabel : public QLabel {
  Q_OBJECT  // found by its own type (findChildren, qobject_cast)
      public : explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
  // The narrowest a layout may make it, in pixels; -1: never narrower than its text.
  void set_shortest(int pixels);
  bool elided() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* ev) override;

 private:
  QString shown() const;
  int shortest_ = 60;
};

// A text field as wide as a number of digits in the font and frame it is drawn with (a style
// sheet's font and padding included), so a date of ten digits and two dashes is never cut.
class CharsLineEdit : public QLineEdit {
 public:
  explicit CharsLineEdit(int chars, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // Whether the text is shown whole in the field's text area at its present width.
  bool fits(const QString& text) const;

 private:
  int chars_;
};

// A row of tools at their own widths after an optional lead (a title, a help text) that takes the
// room left. When the lead would be left fewer than its narrowest pixels, it keeps the first row
// alone and the tools flow from the left on rows under it, as many as need be. Without a lead,
// tools added after a gap keep to the right end of their row.
class ToolRow : public QLayout {
 public:
  explicit ToolRow(QWidget* parent = nullptr);
  ~ToolRow() override;

  void set_lead(QWidget* widget, int narrowest);
  void set_lead(QLayout* layout, int narrowest);
  void add_tool(QWidget* widget);
  void add_tool(QLayout* layout);
  void add_gap();
  // Rows at the last geometry.
  int rows() const { return rows_; }

  void addItem(QLayoutItem* item) override;  // a tool
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;
  void invalidate() override;

 private:
  int gap() const;
  int arrange(const QRect& rect, bool apply, int* rows = nullptr) const;

  QLayoutItem* lead_ = nullptr;
  int narrowest_ = 0;
  std::vector<QLayoutItem*> tools_;
  std::size_t gap_at_ = static_cast<std::size_t>(-1);  // the first tool kept to the right
  int rows_ = 1;
  mutable int cached_width_ = -1;
  mutable int cached_height_ = 0;
};

// A scroll area without a frame whose widget takes its width: a page or column that scrolls
// when its window is smaller than it.
QScrollArea* frameless_scroll(QWidget* parent = nullptr);

// The text with its space nearest the middle made a line break; a single word stays whole.
QString break_in_two(const QString& text);

// Keeps every column of a tree at least as wide as its heading in the font the header draws it
// with (padding and room for a sort indicator included), and as wide as its designed width and
// its widest cell where the view has room. Columns that do not stretch take that; the stretching
// ones share the rest, the widest giving way first; only a view too narrow for the headings
// scrolls. Columns that do not stretch keep the width a user drags them to.
class ColumnFitter : public QObject {
 public:
  struct Column {
    int width;
    bool stretches;
    bool wraps = false;  // short of room its heading and cells take two lines (the tree wraps words)
    int most = 0;        // >0: its cells never widen it past this; a longer text is shortened
  };
  ColumnFitter(QTreeView* tree, std::vector<Column> columns, bool user_resizable);
  void fit();
  // The tree asks its layout for room for every heading and every cell whole, up to `most` pixels wide, so no column is
  // reached only by scrolling while the window has room; 0 asks for nothing.
  void keep_headings_in_view(int most);
  // The width the heading of the column needs.
  int heading_width(int column) const;
  // The widest text of the column's first rows, with the cell's margins; 0 for an empty column.
  int content_width(int column) const;
  // The same with each cell broken at its best space into two lines.
  int two_line_width(int column) const;
  // The width the tree needs for every heading and every cell whole on one line, frame and scroll
  // bar included, as last measured, and the least with the wrapping columns' cells on two lines;
  // `changed` runs whenever a fit finds either different.
  int needed_width() const { return needed_; }
  int least_width() const { return least_; }
  void on_needed_width_changed(std::function<void()> changed) { needed_changed_ = std::move(changed); }

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override;

 private:
  void fit_later();
  struct CellWidths {
    int one_line = 0;
    int two_lines = 0;  // each cell broken at its best space; one_line when not asked
  };
  // One pass over the column's first rows.
  CellWidths measure(int column, bool two_lines) const;
  QSize heading_size(int column, const QString& text) const;
  void keep_heading(int column);  // a wrapping column's heading on one line and broken in two

  QPointer<QTreeView> tree_;
  const QObject* viewport_ = nullptr;  // compared with, never called
  const QObject* header_ = nullptr;
  std::vector<Column> columns_;
  std::vector<int> dragged_;  // 0: not dragged
  bool fitting_ = false;
  bool pending_ = false;
  int headings_in_view_ = 0;
  int needed_ = 0;
  int least_ = 0;
  std::vector<QString> one_line_;  // a wrapping column's heading as set
  std::vector<QString> two_line_;  // and as this fitter broke it
  std::function<void()> needed_changed_;
  // The widths of texts measured before, by column, in the font they were measured in: a refill
  // that changed a row or two measures those cells alone.
  struct TextWidths {
    int one_line = 0;
    int two_lines = -1;  // -1: not measured yet
  };
  mutable std::vector<QHash<QString, TextWidths>> measured_;
  mutable QFont measured_font_;
};

// Keeps a tree at least `rows` rows high below its heading, in the font and row height its style
// gives it (a style sheet's included), measured again whenever its font or style changes.
void keep_rows_high(QTreeView* tree, int rows);

// The size bounded by the room the widget's screen gives a window, its title bar and frame
// taken off: a designed minimum never pushes a window's bottom off a low or scaled screen.
QSize within_screen(const QWidget* widget, QSize size);

// Shows a cell's whole text as a tooltip when the view cut it.
void show_cut_cells_as_tooltips(QTreeView* tree);

// Each row as high as its cells need at their columns' widths: one line where every cell fits
// one, two where one does not, never more; a cell that is not whole on two lines ends in "…" and
// shows its whole text as its tooltip.
void rows_of_one_or_two_lines(QTreeView* tree);

}  // namespace vx
