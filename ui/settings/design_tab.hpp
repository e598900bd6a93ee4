#pragma once
// The control center's design tab: the gallery of report template cards drawn from the saved
// preferences, the form of clinic texts, images, colours, sizes and print rules with Save and
// Preview, and the page margins box that saves at every change. The rules of what it starts
// from and writes are in ui_model/design_settings.hpp.
//
// Widgets by object name (for the window assembly and tests): "design_card_<key>" (the card, its
// property "selected"), "design_thumb_<key>", "design_<preference key>" for each entry, spin box
// and check box, "design_choose_<key>" / "design_clear_<key>" (images), "design_pick_<key>"
// (colours), "design_save", "design_preview", "margin_top", "margin_side".
#include <QImage>

#include <string_view>
#include <vector>

#include "common/catalog.hpp"
#include "ui_model/design_settings.hpp"

class QWidget;

namespace vx {

class VexalLISApp;

// Fills `frame`; `window` (the control center) owns the tab's dialogs and boxes.
void build_design_tab(QWidget* frame, VexalLISApp& app, QWidget* window);

// What sets one design tab apart from another: its texts, rules, cards and drawings.
struct DesignTabKind {
  CatalogId catalog;
  bool margins;         // the page margins box under the form
  bool registry_cards;  // cards named, described and coloured from the template registry
  const char* clear_key;
  const std::vector<settings::SpinField>* spins;
  const std::vector<settings::FlagField>* flags;
  settings::Form (*initial)(const ojson& prefs, Lang lang);
  settings::Collected (*collect)(const ojson& stored, const settings::Form& form, std::string_view language);
  QImage (*thumbnail)(std::string_view key, bool selected, const ojson& prefs, Lang lang);
};
void build_design_tab_of(QWidget* frame, VexalLISApp& app, QWidget* window, const DesignTabKind& kind);

}  // namespace vx
