#pragma once
// The single-instance check over local sockets: named pipes on Windows, a
// socket in a private folder of the user on Linux (see instance_endpoint.hpp).

#include <memory>
#include <optional>
#include <vector>

#include "shell/plugins/single_instance.hpp"

namespace quorvex::shell {

class InstanceEndpoint;

class LocalSocketSingleInstance final : public SingleInstance {
 public:
  // The longest argument message read from a later start; longer ones are dropped.
  static constexpr qint64 kMaxMessageBytes = 64 * 1024;

  LocalSocketSingleInstance();
  ~LocalSocketSingleInstance() override;

  bool ensureSingleInstance(const QString& name, const QStringList& arguments,
                            std::function<void(QStringList)> onSecondInstance) override;

  // The message form: a JSON array of strings, UTF-8, no terminator.
  static QByteArray encode(const QStringList& arguments);
  // nullopt when the bytes are no JSON array of strings.
  static std::optional<QStringList> decode(const QByteArray& message);

 private:
  // The endpoints this instance serves.
  std::vector<std::unique_ptr<InstanceEndpoint>> served_;
};

}  // namespace quorvex::shell
