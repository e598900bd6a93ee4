/*
 * Rewrites the texts of live widgets in another language without building them again. The
 * set_catalog functions show a text and leave its key and catalog name on the widget or tab; the
 * tree walk reads them back later, and tries to match the shown text where there is no key. One
 * WalkStats is handed down and back through the recursion, so its counts add up over several
 * windows. An exception is caught at the widget or tab that raised it, and the walk continues with
 * the next one.
 */
#include "ui/retranslate.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QVariant>

#include <optional>

#include "common/log.hpp"

namespace vx {

namespace {

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Widgets whose text a user may have typed; neither they nor their inner parts are walked.
bool holds_typed_text(const QWidget* w) {
  return qobject_cast<const QLineEdit*>(w) || qobject_cast<const QTextEdit*>(w) ||
         qobject_cast<const QPlainTextEdit*>(w) || qobject_cast<const QAbstractSpinBox*>(w) ||
         qobject_cast<const QComboBox*>(w);
}

// An unknown catalog name or an empty key gives no value, and the callers then leave the shown
// text alone. Otherwise the stored prefix and suffix are put round the new text, so a label with
// the suffix ":" keeps its colon.
std::optional<QString> keyed_text(const QString& catalog, const QString& key, const QString& prefix,
                                  const QString& suffix, Lang target) {
  const TextCatalog* cat = find_text_catalog(catalog.toStdString());
  if (!cat || key.isEmpty()) return std::nullopt;
  return prefix + QString::fromStdString(cat->t(target, key.toStdString())) + suffix;
}

void translate_tabs(QTabBar* bar, Lang target, WalkStats& stats) {
  for (int i = 0; i < bar->count(); ++i) {
    try {
      // Two strings are the catalog name and the key, in the order set_catalog_tab_text stores
      // them. Such a tab is not matched by its text, even when the lookup fails; a tab without
      // data reads as an empty list and is matched.
      QStringList data = bar->tabData(i).toStringList();
      if (data.size() == 2) {
        if (auto t = keyed_text(data[0], data[1], {}, {}, target)) {
          if (bar->tabText(i) != *t) bar->setTabText(i, *t);
          // Counted even when the title was right already, while by_text counts changes alone.
          ++stats.by_key;
        }
        continue;
      }
      if (auto t = retranslate_text(bar->tabText(i).toStdString(), target)) {
        QString next = QString::fromStdString(*t);
        if (next != bar->tabText(i)) {
          bar->setTabText(i, next);
          ++stats.by_text;
        }
      }
    } catch (...) {
      log_warning("Re-translation: a tab title failed; the walk goes on");
    }
  }
}

// The order of the tests decides: a tab bar has its titles done and nothing else, a key comes
// before the bound mark, and only a widget with neither is matched by its text.
void translate_one(QWidget* w, Lang target, WalkStats& stats) {
  if (auto* bar = qobject_cast<QTabBar*>(w)) {
    translate_tabs(bar, target, stats);
    return;
  }
  QVariant key = w->property(kKeyProperty);
  if (key.isValid()) {
    auto t = keyed_text(w->property(kCatalogProperty).toString(), key.toString(),
                        w->property(kPrefixProperty).toString(), w->property(kSuffixProperty).toString(), target);
    if (t) {
      QString current;
      if (widget_text(w, &current) && current != *t) set_widget_text(w, *t);
      ++stats.by_key;
    }
    return;  // a keyed widget is never matched by its text
  }
  if (w->property(kBoundProperty).toBool()) return;
  QString current;
  if (!widget_text(w, &current) || current.isEmpty()) return;
  if (auto t = retranslate_text(current.toStdString(), target)) {
    QString next = QString::fromStdString(*t);
    if (next != current && set_widget_text(w, next)) ++stats.by_text;
  }
}

}  // namespace

QString catalog_text(CatalogId catalog, std::string_view key, Lang lang) {
  return QString::fromStdString(tr(catalog, lang, key));
}

// The comma operator stores the text and then returns true; on false *text is left as it was.
bool widget_text(const QWidget* widget, QString* text) {
  if (auto* l = qobject_cast<const QLabel*>(widget)) return *text = l->text(), true;
  if (auto* b = qobject_cast<const QAbstractButton*>(widget)) return *text = b->text(), true;
  if (auto* g = qobject_cast<const QGroupBox*>(widget)) return *text = g->title(), true;
  return false;
}

bool set_widget_text(QWidget* widget, const QString& text) {
  if (auto* l = qobject_cast<QLabel*>(widget)) return l->setText(text), true;
  if (auto* b = qobject_cast<QAbstractButton*>(widget)) return b->setText(text), true;
  if (auto* g = qobject_cast<QGroupBox*>(widget)) return g->setTitle(text), true;
  return false;
}

void set_catalog_text(QWidget* widget, CatalogId catalog, std::string_view key, Lang lang, const QString& prefix,
                      const QString& suffix) {
  // The key property alone marks the widget as keyed. A prefix or suffix never set reads back as
  // an empty string, so storing the empty ones is not needed.
  widget->setProperty(kKeyProperty, qs(key));
  widget->setProperty(kCatalogProperty, qs(catalog_name(catalog)));
  if (!prefix.isEmpty()) widget->setProperty(kPrefixProperty, prefix);
  if (!suffix.isEmpty()) widget->setProperty(kSuffixProperty, suffix);
  set_widget_text(widget, prefix + catalog_text(catalog, key, lang) + suffix);
}

void set_catalog_tab_text(QTabWidget* tabs, int index, CatalogId catalog, std::string_view key, Lang lang) {
  // This takes the tab's data slot, so other data put there would cost the tab its key.
  tabs->tabBar()->setTabData(index, QStringList{qs(catalog_name(catalog)), qs(key)});
  tabs->setTabText(index, catalog_text(catalog, key, lang));
}

WalkStats translate_widget_tree(QWidget* root, Lang target, WalkStats stats) {
  if (!root) return stats;
  ++stats.visited;
  // Returning here leaves out the whole subtree, such as the line edit inside an editable combo
  // box. The widget itself has been counted in visited.
  if (holds_typed_text(root) || root->property(kOwnLanguageProperty).toBool()) return stats;
  try {
    translate_one(root, target, stats);
    // Asked after the widget's own text and before its children. FollowsLanguage is no QObject,
    // hence dynamic_cast.
    if (auto* follower = dynamic_cast<FollowsLanguage*>(root)) follower->follow_language(target);
  } catch (...) {
    log_warning("Re-translation: a widget failed; the walk goes on");
  }
  // A copy, so that a widget added under root meanwhile does not disturb the loop.
  const QObjectList children = root->children();  // creation order
  for (QObject* child : children)
    if (child->isWidgetType()) stats = translate_widget_tree(static_cast<QWidget*>(child), target, stats);
  return stats;
}

WalkStats translate_all_windows(QWidget* main_window, Lang target) {
  WalkStats stats = translate_widget_tree(main_window, target);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // A window with a parent is among that parent's children and is reached through it; taking it
    // here too would walk it twice.
    if (w == main_window || w->parentWidget() || !w->isVisible()) continue;
    stats = translate_widget_tree(w, target, stats);
  }
  return stats;
}

}  // namespace vx
