#pragma once
// The patient card: one window per session key with the patient's details, contact buttons, the
// result rows with hide and restore, and the way to the advanced editor. Its rules live in
// ui_model/patient_card.hpp; its saves are the application's.
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>
#include <string>

#include "common/catalog.hpp"
#include "ui_model/patient_card.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx {

class VexalLISApp;
class ImageCache;
class MessageSink;
class CellEditor;

// What the card asks of the window around it.
struct CardHost {
  // A contact action ("telegram", "whatsapp", "sms", "call", "instagram") on the live session.
  std::function<void(const std::string& action, const ojson& session, QWidget* card)> contact;
  std::function<void(const std::string& key, QWidget* card)> open_advanced;
  std::function<std::optional<std::string>(std::string_view)> normalize_phone;
  std::function<void()> saved;  // after a save (the registry's refresh)
};

class PatientCardWindow : public QWidget {
  Q_OBJECT
 public:
  PatientCardWindow(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang, const std::string& key,
                    CardHost host);

  const std::string& key() const { return key_; }
  QLineEdit* entry(const std::string& field) const;  // patient_name, phone, doctor, address, instagram, status
  QPlainTextEdit* comment() const { return comment_; }
  QComboBox* day_box() const { return day_; }
  QComboBox* month_box() const { return month_; }
  QComboBox* year_box() const { return year_; }
  QComboBox* gender_box() const { return gender_; }
  QTreeWidget* results() const { return results_; }
  QTabWidget* tabs() const { return tabs_; }
  QLabel* title_label() const { return title_; }
  QPushButton* contact_button(const std::string& action) const;
  QPushButton* save_button() const { return save_; }
  QPushButton* close_button() const { return close_; }
  QCheckBox* male_box() const { return male_; }
  QCheckBox* female_box() const { return female_; }

  // The live session: the session with the phone and Instagram handle as typed.
  ojson live_session() const;
  void save();
  void hide_selected();
  void restore_hidden();
  void fill_results();
  // The results list filled again when the session's visible rows changed since (a result that
  // arrived while the card is open), keeping the selection and the scroll place; not while a
  // cell is being edited.
  void refresh_results();
  // The inline edit of a result cell, as a double click starts it.
  CellEditor* edit_result(QTreeWidgetItem* item, int column);
  // The gender list replaced by two check marks (once).
  void use_gender_marks();
  bool gender_marks() const { return male_ != nullptr; }

 signals:
  void closed(const QString& key);

 protected:
  void closeEvent(QCloseEvent* ev) override;
  void keyPressEvent(QKeyEvent* ev) override;

 private:
  void build_info(QWidget* tab);
  void build_results(QWidget* tab);
  void build_advanced(QWidget* tab);
  bool lists_show(const card::BirthParts& birth) const;
  QString text(const char* key) const;
  std::string gender_code() const;  // the code at the list's place (the marks set the list)
  std::string shown_title() const;
  // What each field's control shows, raw (the birth date as its three lists), to tell what the
  // user changed since the card opened or last saved.
  std::map<std::string, std::string> shown_state() const;
  void note_opened();
  // The patient was deleted while the card was open: said, and the card closes.
  void patient_gone();

  VexalLISApp& app_;
  ImageCache& icons_;
  Lang lang_;
  std::string key_;
  CardHost host_;
  std::shared_ptr<MessageSink> messages_;
  bool gender_changed_ = false;
  bool birth_changed_ = false;
  bool birth_shown_ = true;                   // the lists show the stored birth date whole
  std::string opened_birth_, opened_gender_;  // as the card opened (or last saved)
  ojson opened_fields_ = ojson::object();     // the nine fields then, as the session held them
  std::map<std::string, std::string> opened_shown_;
  std::vector<card::ResultLine> shown_lines_;  // what the results list shows
  QLabel* title_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QLineEdit* name_ = nullptr;
  QLineEdit* phone_ = nullptr;
  QLineEdit* doctor_ = nullptr;
  QLineEdit* address_ = nullptr;
  QLineEdit* instagram_ = nullptr;
  QLineEdit* status_ = nullptr;
  QPlainTextEdit* comment_ = nullptr;
  QComboBox* day_ = nullptr;
  QComboBox* month_ = nullptr;
  QComboBox* year_ = nullptr;
  QComboBox* gender_ = nullptr;
  QCheckBox* male_ = nullptr;
  QCheckBox* female_ = nullptr;
  QTreeWidget* results_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* close_ = nullptr;
  std::vector<std::pair<std::string, QPushButton*>> contacts_;
};

}  // namespace vx
