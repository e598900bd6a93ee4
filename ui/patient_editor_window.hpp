#pragma once
// The advanced patient editor: one window per opening with the patient's nine details as free
// text, the result rows with the inline cell edit, hide and restore, and the manual and formula
// parameter definitions. Its rules live in patients/patient_editor.hpp; its saves are the
// application's.
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "common/catalog.hpp"
#include "patients/patient_editor.hpp"
#include "ui/retranslate.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;

namespace vx {

class VexalLISApp;
class ImageCache;
class MessageSink;
class CellEditor;

// The info tab's four captions are written in three languages at once ("Manzil / Адрес /
// Address"). Opening a patient card from the dashboard gives those below `root` their words in
// `lang`; with `from_words`, captions already in one language's words take `lang`'s instead.
void relabel_editor_captions(QWidget* root, Lang lang, bool from_words = false);

class PatientEditorWindow : public QWidget, public FollowsLanguage {
  Q_OBJECT
 public:
  PatientEditorWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang, const std::string& key);

  const std::string& key() const { return key_; }
  QTabWidget* tabs() const { return tabs_; }
  QLabel* title_label() const { return title_; }
  QLineEdit* entry(const std::string& field) const;  // the eight info entries by field name
  QPlainTextEdit* comment() const { return comment_; }
  QTreeWidget* results() const { return results_; }
  QTreeWidget* definitions() const { return definitions_; }
  QLineEdit* form_entry(const std::string& field) const;  // code, name, formula, value, unit, reference, decimals
  QComboBox* mode_box() const { return mode_; }
  QCheckBox* enabled_box() const { return enabled_; }
  QPushButton* button(const std::string& name) const;  // by object name

  void save_info();
  void hide_selected();
  void restore_hidden();
  void refresh_results();
  void refresh_definitions(const std::string& select = {});
  void save_definition();
  void delete_definition();
  void clear_form();
  void show_definition(const std::string& code);
  editor::DefinitionForm form() const;
  // The inline edit of a result cell, as a double click starts it.
  CellEditor* edit_cell(int row, int column);

  // Kept through a language switch: its texts, headings, title, row names and later boxes
  // follow it; what was typed stays.
  void follow_language(Lang target) override;

 protected:
  void keyPressEvent(QKeyEvent* ev) override;

 private:
  void set_result_headings();
  void set_definition_headings();
  void build_header(QWidget* parent);
  void build_info(QWidget* tab);
  void build_results(QWidget* tab);
  void build_extra(QWidget* tab);
  QString text(const char* key) const;
  std::string shown_title() const;
  void report_unsaved(const char* title_key);
  // The nine info fields as typed, by field name.
  std::vector<std::pair<std::string, std::string>> typed_info() const;
  void note_opened();
  // The patient was deleted while the editor was open: said, and the editor closes.
  void patient_gone();

  VexalLISApp& app_;
  ImageCache& icons_;
  Lang lang_;
  std::string key_;
  std::shared_ptr<MessageSink> messages_;
  QLabel* title_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  std::vector<std::pair<std::string, QLineEdit*>> entries_;
  QPlainTextEdit* comment_ = nullptr;
  // The info fields as typed and as the session held them when the editor opened or last saved:
  // a save writes only what was changed here.
  std::vector<std::pair<std::string, std::string>> opened_typed_;
  ojson opened_fields_ = ojson::object();
  QTreeWidget* results_ = nullptr;
  QTreeWidget* definitions_ = nullptr;
  std::vector<std::pair<std::string, QLineEdit*>> form_;
  QComboBox* mode_ = nullptr;
  QCheckBox* enabled_ = nullptr;
};

// Opens an editor for the session under the key over `parent`; an unknown key shows `no_patient`
// over it and opens nothing.
PatientEditorWindow* open_patient_editor(VexalLISApp& app, ImageCache& icons, const std::string& key, QWidget* parent);

}  // namespace vx
