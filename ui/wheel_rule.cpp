#include "ui/wheel_rule.hpp"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QEvent>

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

void install_wheel_rule() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  static constexpr char kName[] = "vx_wheel_rule";
  if (app->findChild<WheelRule*>(QString::fromLatin1(kName), Qt::FindDirectChildrenOnly)) return;
  auto* rule = new WheelRule(app);
  rule->setObjectName(QString::fromLatin1(kName));
  app->installEventFilter(rule);
}

}  // namespace vx
