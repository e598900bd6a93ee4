#pragma once
// Pieces the parameter and formula tabs share: the button icons, wrapped notes and captioned fields.
#include <QString>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace vx {

class ImageCache;

// The icons of the settings tabs, loaded once for the program.
ImageCache& settings_icons();
// A wrapped label in a text colour ("#64748B").
QLabel* note_label(QWidget* parent, const QString& text, const char* colour);
// The caption above the field, added to `into`.
void add_captioned(QVBoxLayout* into, QWidget* parent, const QString& caption, QWidget* field);

}  // namespace vx
