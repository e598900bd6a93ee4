#include "ui/wheel_rule.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>

#include "ui/app_filter.hpp"

namespace vx {

namespace {

bool takes_values(QObject* o) { return qobject_cast<QAbstractSpinBox*>(o) || qobject_cast<QComboBox*>(o); }

class WheelRule final : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* ev) override {
    switch (ev->type()) {
      case QEvent::Polish:
        // Wheel focus would hand the focus to whatever the pointer passes over while scrolling.
        if (takes_values(watched)) {
          auto* w = static_cast<QWidget*>(watched);
          if (w->focusPolicy() == Qt::WheelFocus) w->setFocusPolicy(Qt::StrongFocus);
        }
        break;
      case QEvent::Wheel:
        if (takes_values(watched) && !static_cast<QWidget*>(watched)->hasFocus()) {
          // Left unaccepted, the turn goes on to the parent, so the scroll area around moves.
          ev->ignore();
          return true;
        }
        break;
      default: break;
    }
    return false;
  }
};

}  // namespace

void install_wheel_rule() { install_app_filter_once<WheelRule>("vx_wheel_rule"); }

}  // namespace vx
