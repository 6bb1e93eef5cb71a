#pragma once
// The single-instance check over a local socket (QLocalServer/QLocalSocket).

#include <QLocalServer>
#include <memory>
#include <optional>

#include "shell/plugins/single_instance.hpp"

namespace quorvex::shell {

class LocalSocketSingleInstance final : public SingleInstance {
 public:
  // The longest argument message read from a later start; longer ones are dropped.
  static constexpr qint64 kMaxMessageBytes = 64 * 1024;

  LocalSocketSingleInstance() = default;
  ~LocalSocketSingleInstance() override;

  bool ensureSingleInstance(const QString& name, const QStringList& arguments,
                            std::function<void(QStringList)> onSecondInstance) override;

  // The socket name for an instance name: on Linux a path in the user's
  // runtime folder (mode 0700), on Windows the pipe name itself.
  static QString serverName(const QString& name);
  // The message form: a JSON array of strings, UTF-8, no terminator.
  static QByteArray encode(const QStringList& arguments);
  // nullopt when the bytes are no JSON array of strings.
  static std::optional<QStringList> decode(const QByteArray& message);

 private:
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace quorvex::shell
