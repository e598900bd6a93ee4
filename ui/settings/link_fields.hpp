#pragma once
// What the analyzer and system tabs of both settings windows share: entries and check boxes bound
// both ways to the application's window input variables, notes, boxes and the tabs' icons.
#include <QString>

#include <string>

#include "link/settings_input.hpp"
#include "ui/settings/tab_parts.hpp"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vx {

class ImageCache;

// An entry showing the variable: an edit sets it, and a change from anywhere shows at once.
QLineEdit* bound_entry(QWidget* parent, SettingsModel& vars, std::string SettingsInput::*field);
QCheckBox* bound_check(QWidget* parent, SettingsModel& vars, bool SettingsInput::*field, const QString& text);

// A wrapped note in a colour, as wide as `wrap` pixels at the most.
QLabel* note_label(QWidget* parent, const QString& text, const char* colour, int wrap);

QGroupBox* settings_box(QWidget* parent, const QString& title);

QPushButton* settings_button(QWidget* parent, const std::string& icon, const QString& text, bool accent = false);

}  // namespace vx
