#pragma once
// Widget texts in the current language. A widget built from a catalog key carries the key (and
// its catalog) as dynamic properties and is re-translated by that key. Labels, buttons, group
// boxes and tab titles that carry no key are re-translated by matching their text against the
// walk catalogs. Editable text (line edits, text edits, spin boxes, combo boxes) is never
// touched, so nothing a user typed is rewritten.
#include <QString>
#include <string_view>

#include "common/catalog.hpp"

class QWidget;
class QTabBar;
class QTabWidget;

namespace vx {

inline constexpr const char* kKeyProperty = "vxKey";
inline constexpr const char* kCatalogProperty = "vxCatalog";
inline constexpr const char* kPrefixProperty = "vxPrefix";  // kept before the text (an icon sign)
inline constexpr const char* kSuffixProperty = "vxSuffix";  // kept after it (":")
inline constexpr const char* kBoundProperty = "vxBound";    // text mirrors a variable: never walked
// A window that stays in the language it was built in until it is opened again (the settings
// windows): the walk leaves it and everything in it alone, so it never shows two languages.
inline constexpr const char* kOwnLanguageProperty = "vxOwnLanguage";

// A window that keeps its widgets through a language switch and shows texts that neither a key
// nor the walk catalogs tell (a count made of two texts): the walk asks it to word them again.
class FollowsLanguage {
 public:
  virtual ~FollowsLanguage() = default;
  virtual void follow_language(Lang target) = 0;
};

QString catalog_text(CatalogId catalog, std::string_view key, Lang lang);

// Sets the widget's text (label, button, group box title) from the catalog and remembers the key.
void set_catalog_text(QWidget* widget, CatalogId catalog, std::string_view key, Lang lang, const QString& prefix = {},
                      const QString& suffix = {});
template <class W>
W* keyed(W* widget, CatalogId catalog, std::string_view key, Lang lang, const QString& prefix = {},
         const QString& suffix = {}) {
  set_catalog_text(widget, catalog, key, lang, prefix, suffix);
  return widget;
}
// A tab title from the catalog, remembered with the tab.
void set_catalog_tab_text(QTabWidget* tabs, int index, CatalogId catalog, std::string_view key, Lang lang);

// The text a widget shows (label, button, group box title); null when it has none the walk reads.
bool widget_text(const QWidget* widget, QString* text);
bool set_widget_text(QWidget* widget, const QString& text);

struct WalkStats {
  int visited = 0;
  int by_key = 0;   // texts set from their key
  int by_text = 0;  // texts matched and changed
};

// Depth first, children in creation order. Every widget is guarded on its own.
WalkStats translate_widget_tree(QWidget* root, Lang target, WalkStats stats = {});
// The main window's tree, then every other open window without a parent.
WalkStats translate_all_windows(QWidget* main_window, Lang target);

}  // namespace vx
