#pragma once
// The API key in the operating system's credential store (the Secret Service
// through QtKeychain on Linux, a generic credential of the Credential Manager
// on Windows), and an in-memory
// store for runs without one (tests, headless sessions); the latter forgets
// the key at exit and never writes it anywhere.

#include <QString>

#include "ui/core/credential_store.hpp"

namespace quorvex::ui {

class KeychainCredentialStore final : public CredentialStore {
 public:
  // Entry "<service>/<key>" of the store.
  explicit KeychainCredentialStore(QString service = "Quorvex", QString key = "apikey")
      : service_(std::move(service)), key_(std::move(key)) {}

  void read(std::function<void(bool, std::optional<QString>)> done) override;
  void write(const QString& value, std::function<void(bool)> done) override;
  void remove(std::function<void(bool)> done) override;

 private:
  QString service_;
  QString key_;
};

class MemoryCredentialStore final : public CredentialStore {
 public:
  void read(std::function<void(bool, std::optional<QString>)> done) override;
  void write(const QString& value, std::function<void(bool)> done) override;
  void remove(std::function<void(bool)> done) override;

  // Tests: make every call fail.
  void setFailing(bool failing) { failing_ = failing; }
  const std::optional<QString>& stored() const { return value_; }

 private:
  std::optional<QString> value_;
  bool failing_ = false;
};

}  // namespace quorvex::ui
