#pragma once
// Qt's own texts (the standard buttons of message boxes and button boxes, the file dialog) in the
// window's language: the toolkit's translation file of that language, where the system ships one,
// installed on the application. A language without a file (Uzbek on Debian) shows Qt's English.
#include <QString>
#include <QTranslator>

#include <memory>

#include "common/catalog.hpp"

namespace vx {

class QtTranslations {
 public:
  // `folder` holds qtbase_<code>.qm; by default the toolkit's own translations folder.
  explicit QtTranslations(QString folder = default_folder());
  ~QtTranslations();  // takes its translation off the application
  QtTranslations(const QtTranslations&) = delete;
  QtTranslations& operator=(const QtTranslations&) = delete;

  // Installs the translation of `lang` in place of the previous one; English and a language
  // without a file leave none installed. True when a translation is installed now.
  bool follow(Lang lang);
  bool installed() const { return translator_ != nullptr; }

  static QString default_folder();
  // The file follow() would load for `lang` (empty for English).
  QString file_for(Lang lang) const;

 private:
  void remove();
  QString folder_;
  std::unique_ptr<QTranslator> translator_;
  Lang shown_ = Lang::en;
};

}  // namespace vx
