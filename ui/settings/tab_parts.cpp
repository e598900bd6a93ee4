#include "ui/settings/tab_parts.hpp"

#include <QLabel>
#include <QVBoxLayout>

#include "ui/style_manager.hpp"

namespace vx {

ImageCache& settings_icons() {
  static ImageCache icons;
  return icons;
}

QLabel* note_label(QWidget* parent, const QString& text, const char* colour) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setStyleSheet(QStringLiteral("color: %1;").arg(QString::fromLatin1(colour)));
  return l;
}

void add_captioned(QVBoxLayout* into, QWidget* parent, const QString& caption, QWidget* field) {
  auto* l = new QLabel(caption, parent);
  l->setBuddy(field);
  into->addWidget(l);
  into->addWidget(field);
}

}  // namespace vx
