#pragma once
// The new patient and order dialog: seven texts, the gender marks and the note line over the
// form of ui_model/new_patient.hpp; its saves are the application's.
#include <QDialog>

#include <memory>
#include <string>

#include "common/catalog.hpp"
#include "ui_model/new_patient.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vx {

class VexalLISApp;
class ImageCache;
class MessageSink;

class NewPatientDialog : public QDialog {
  Q_OBJECT
 public:
  // `owner_messages`: the boxes of the order push, over the dialog's owner (they come after the
  // dialog has gone).
  NewPatientDialog(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                   std::shared_ptr<MessageSink> owner_messages);

  // The entry of a field ("patient_name", "birth_date", "phone", "patient_id", "sample_id",
  // "doctor", "test_code").
  QLineEdit* entry(const std::string& field) const;
  QCheckBox* male_box() const { return male_; }
  QCheckBox* female_box() const { return female_; }
  QLabel* note() const { return note_; }
  QPushButton* birth_date_button() const { return pick_; }
  QPushButton* save_button() const { return save_; }
  QPushButton* save_send_button() const { return save_send_; }
  const NewPatientForm& form() const { return form_; }

  // The first button with `send` off, the second with it on.
  void save(bool send);

 private:
  void read_entries();

  VexalLISApp& app_;
  Lang lang_;
  std::shared_ptr<MessageSink> owner_messages_;
  std::shared_ptr<MessageSink> own_messages_;  // boxes over this dialog
  NewPatientForm form_;
  std::string created_;  // a session an earlier save made and could not write
  QLineEdit* entries_[7] = {};
  QCheckBox* male_ = nullptr;
  QCheckBox* female_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* pick_ = nullptr;
  QPushButton* save_ = nullptr;
  QPushButton* save_send_ = nullptr;
};

// `open_new_patient`: the dialog over `parent`, modal; returns when it closes.
void open_new_patient(QWidget* parent, VexalLISApp& app, ImageCache& icons, Lang lang,
                      std::shared_ptr<MessageSink> owner_messages);

}  // namespace vx
