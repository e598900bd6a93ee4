/*
 * Keeps at most one Qt translator installed on the application. follow() drops the old one first,
 * then loads and installs the new file, and records it only once both steps succeed, so a failure
 * leaves Qt's English.
 */
#include "ui/qt_translations.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>

namespace vx {

QtTranslations::QtTranslations(QString folder) : folder_(std::move(folder)) {}

QtTranslations::~QtTranslations() { remove(); }

QString QtTranslations::default_folder() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath); }

QString QtTranslations::file_for(Lang lang) const {
  if (lang == Lang::en) return {};  // Qt's source texts are English
  const std::string_view code = language_code(lang);
  return QDir(folder_).filePath(QStringLiteral("qtbase_%1.qm").arg(QString::fromUtf8(code.data(), code.size())));
}

void QtTranslations::remove() {
  if (!translator_) return;
  QCoreApplication::removeTranslator(translator_.get());
  translator_.reset();
}

bool QtTranslations::follow(Lang lang) {
  // Only an installed translation cuts this short; after a failed try shown_ is English and the
  // next call looks for the file again.
  if (translator_ && lang == shown_) return true;
  remove();
  shown_ = Lang::en;
  const QString file = file_for(lang);
  if (file.isEmpty() || !QFileInfo(file).isFile()) return false;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(file)) return false;
  // Installing sends the language change event, on which open dialogs re-read their buttons.
  if (!QCoreApplication::installTranslator(translator.get())) return false;
  translator_ = std::move(translator);
  shown_ = lang;
  return true;
}

}  // namespace vx
