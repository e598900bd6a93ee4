#include "program/secret_store_qt.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QString>
#include <QThread>
#include <QTimer>

#include <qt6keychain/keychain.h>

namespace vx {
namespace {

struct JobOutcome {
  bool finished = false;
  QKeychain::Error error = QKeychain::NoError;
  std::string error_text;
  std::string text;
};

// Starts the job and waits for it. A job still running at the deadline is left to delete itself
// when it ends; deleting it earlier would pull it from under the keychain's own queue.
template <class J>
JobOutcome run_job(J* job, int timeout_ms) {
  JobOutcome out;
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  {
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&out, &loop, job](QKeychain::Job*) {
      out.finished = true;
      out.error = job->error();
      out.error_text = job->errorString().toStdString();
      if constexpr (std::is_same_v<J, QKeychain::ReadPasswordJob>) out.text = job->textData().toStdString();
      loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    job->start();
    if (!out.finished) loop.exec();
  }
  if (out.finished) {
    // The keychain's own queue lives on the application's thread and still looks at the job after
    // it finished: a job made on another thread is deleted there too, after those looks.
    QThread* home = QCoreApplication::instance()->thread();
    if (QThread::currentThread() != home) job->moveToThread(home);
    job->deleteLater();
  } else {
    job->setAutoDelete(true);
    out.error = QKeychain::OtherError;
    out.error_text = "the credential store did not answer in time";
  }
  return out;
}

bool have_app(std::string* error) {
  if (QCoreApplication::instance()) return true;
  if (error) *error = "no application object";
  return false;
}

}  // namespace

QtKeychainSecretStore::QtKeychainSecretStore(std::string service, int timeout_ms)
    : service_(std::move(service)), timeout_ms_(timeout_ms) {}

SecretStore::Read QtKeychainSecretStore::read(const std::string& key) {
  Read r;
  if (!have_app(&r.error)) return r;
  auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  JobOutcome o = run_job(job, timeout_ms_);
  if (o.error == QKeychain::NoError) {
    r.ok = true;
    r.value = std::move(o.text);
  } else if (o.error == QKeychain::EntryNotFound) {
    r.ok = true;
  } else {
    r.error = o.error_text.empty() ? "credential store error" : o.error_text;
  }
  return r;
}

bool QtKeychainSecretStore::write(const std::string& key, const std::string& value, std::string* error) {
  if (!have_app(error)) return false;
  auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  job->setTextData(QString::fromStdString(value));
  JobOutcome o = run_job(job, timeout_ms_);
  if (o.error == QKeychain::NoError) return true;
  if (error) *error = o.error_text.empty() ? "credential store error" : o.error_text;
  return false;
}

bool QtKeychainSecretStore::remove(const std::string& key, std::string* error) {
  if (!have_app(error)) return false;
  auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service_));
  job->setKey(QString::fromStdString(key));
  JobOutcome o = run_job(job, timeout_ms_);
  // An absent entry is what removing asks for.
  if (o.error == QKeychain::NoError || o.error == QKeychain::EntryNotFound) return true;
  if (error) *error = o.error_text.empty() ? "credential store error" : o.error_text;
  return false;
}

}  // namespace vx
