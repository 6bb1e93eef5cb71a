#pragma once
// Facility: the operating system's credential store entry of the API key.

#include <QString>
#include <functional>
#include <optional>

namespace quorvex::ui {

// Asynchronous; callbacks run on the GUI thread, maybe before the call returns.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // ok false: the store failed. value nullopt: no entry.
  virtual void read(std::function<void(bool ok, std::optional<QString> value)> done) = 0;
  virtual void write(const QString& value, std::function<void(bool ok)> done) = 0;
  // Removing a missing entry succeeds.
  virtual void remove(std::function<void(bool ok)> done) = 0;
};

}  // namespace quorvex::ui
