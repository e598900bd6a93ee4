#pragma once
// The two month grids over plain buttons: the dashboard's date-range calendar, which writes the
// From and To texts, and the birth-date picker, which writes one date text. Both are modal; the
// rules and texts live in ui_model/calendar.hpp.
#include <QDialog>

#include <array>
#include <functional>

#include "common/catalog.hpp"
#include "common/clock.hpp"
#include "ui_model/calendar.hpp"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vx {

// The largest month, six weeks of seven days; places outside the shown month are hidden.
using DayButtons = std::array<QPushButton*, 42>;

class RangeCalendarDialog : public QDialog {
  Q_OBJECT
 public:
  // `refresh_now` refreshes the patient list at once after apply and clear.
  RangeCalendarDialog(QWidget* over, QLineEdit* from, QLineEdit* to, Lang lang, const Clock& clock,
                      std::function<void()> refresh_now);

  calendar::RangeCalendar& state() { return state_; }
  void render();
  void move_month(int delta);
  void quick(int days);
  void choose(int day);
  void apply();
  void clear();
  // The button of a day of the shown month, or nullptr.
  QPushButton* day_button(int day) const;
  QLabel* title_label() const { return title_; }
  QLabel* status_label() const { return status_; }

 private:
  void finish(const calendar::RangeCalendar::Texts& texts);

  calendar::RangeCalendar state_;
  QLineEdit* from_;
  QLineEdit* to_;
  const Clock& clock_;
  std::function<void()> refresh_now_;
  QLabel* title_ = nullptr;
  QLabel* status_ = nullptr;
  DayButtons days_{};
};

class BirthDatePickerDialog : public QDialog {
  Q_OBJECT
 public:
  BirthDatePickerDialog(QWidget* parent, QLineEdit* target, Lang lang, const Clock& clock);

  calendar::DatePicker& state() { return state_; }
  void render();
  void move_month(int delta);
  void pick(int day);
  QPushButton* day_button(int day) const;
  QLabel* title_label() const { return title_; }
  QLabel* heading(int column) const { return headings_[static_cast<std::size_t>(column)]; }

 private:
  calendar::DatePicker state_;
  QLineEdit* target_;
  QLabel* title_ = nullptr;
  std::array<QLabel*, 7> headings_{};
  DayButtons days_{};
};

// Opens the date-range calendar over `over` (the dashboard), filled from and writing to the From
// and To entries; returns when it closes.
void open_range_calendar(QWidget* over, QLineEdit* from, QLineEdit* to, Lang lang, const Clock& clock,
                         std::function<void()> refresh_now);
// Opens the birth-date picker over `parent`; a clicked day is written into `target` as YYYY-MM-DD.
void open_birth_date_picker(QWidget* parent, QLineEdit* target, Lang lang, const Clock& clock);

}  // namespace vx
