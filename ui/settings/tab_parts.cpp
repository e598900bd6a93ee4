#include "ui/settings/tab_parts.hpp"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/style_manager.hpp"

namespace vx {

ImageCache& settings_icons() {
  static ImageCache icons;
  return icons;
}

QPushButton* named_button(QWidget* parent, const char* name, const std::string& icon, const QString& caption,
                          const char* style) {
  QPushButton* b = make_button(parent, settings_icons(), icon, caption, style);
  b->setObjectName(QString::fromLatin1(name));
  return b;
}

QString row_code(const QTreeWidgetItem* item) { return item ? item->data(0, Qt::UserRole).toString() : QString(); }

std::string selected_row_code(const QTreeWidget* list) {
  const auto selected = list->selectedItems();
  return selected.isEmpty() ? std::string() : row_code(selected.front()).toStdString();
}

void select_row(QTreeWidget* list, QTreeWidgetItem* item) {
  list->setCurrentItem(item);
  item->setSelected(true);
  list->setFocus();
  list->scrollToItem(item);
}

void place_tab(QWidget* frame, QWidget* tab) {
  QLayout* outer = frame->layout() ? frame->layout() : new QVBoxLayout(frame);
  auto* scroll = new QScrollArea(frame);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(tab);
  outer->addWidget(scroll);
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
