/*
 * Each call starts one asynchronous QtKeychain job for the service and key and returns; the answer
 * comes through done when the job finishes. The callbacks capture done but not the store, so a
 * running job does not need the store to stay alive.
 */
#include "ui/platform/keychain_credential_store.hpp"

#include <qt6keychain/keychain.h>

namespace quorvex::ui {

void KeychainCredentialStore::read(std::function<void(bool, std::optional<QString>)> done) {
  auto* job = new QKeychain::ReadPasswordJob(service_);
  job->setKey(key_);
  // The job deletes itself after finished, so nobody here has to keep or free the pointer.
  job->setAutoDelete(true);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    auto* read = static_cast<QKeychain::ReadPasswordJob*>(finished);
    if (read->error() == QKeychain::NoError) {
      done(true, read->textData());
    } else if (read->error() == QKeychain::EntryNotFound) {
      // A missing entry is a successful read without a value; false is left for a store that could
      // not answer.
      done(true, std::nullopt);
    } else {
      done(false, std::nullopt);
    }
  });
  job->start();
}

void KeychainCredentialStore::write(const QString& value, std::function<void(bool)> done) {
  auto* job = new QKeychain::WritePasswordJob(service_);
  job->setKey(key_);
  job->setTextData(value);
  job->setAutoDelete(true);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    done(finished->error() == QKeychain::NoError);
  });
  job->start();
}

void KeychainCredentialStore::remove(std::function<void(bool)> done) {
  auto* job = new QKeychain::DeletePasswordJob(service_);
  job->setKey(key_);
  job->setAutoDelete(true);
  QObject::connect(job, &QKeychain::Job::finished, [done = std::move(done)](QKeychain::Job* finished) {
    // An entry that is already gone counts as removed, so remove() can be repeated.
    done(finished->error() == QKeychain::NoError || finished->error() == QKeychain::EntryNotFound);
  });
  job->start();
}

}  // namespace quorvex::ui
