#pragma once
// Pieces the parameter and formula tabs share: the button icons, wrapped notes and captioned fields.
#include <QString>

#include <string>

class QLabel;
class QPushButton;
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

}  // namespace vx
