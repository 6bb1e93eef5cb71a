#include "shell/plugins/local_socket_single_instance.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <cstdio>

#include "shell/plugins/native_plugins.hpp"

namespace quorvex::shell {

LocalSocketSingleInstance::~LocalSocketSingleInstance() = default;

QByteArray LocalSocketSingleInstance::encode(const QStringList& arguments) {
  return QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact);
}

std::optional<QStringList> LocalSocketSingleInstance::decode(const QByteArray& message) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(message, &error);
  if (error.error != QJsonParseError::NoError || !document.isArray()) return std::nullopt;
  QStringList arguments;
  for (const QJsonValue& value : document.array()) {
    if (!value.isString()) return std::nullopt;
    arguments.append(value.toString());
  }
  return arguments;
}

bool LocalSocketSingleInstance::ensureSingleInstance(
    const QString& name, const QStringList& arguments,
    std::function<void(QStringList)> onSecondInstance) {
  const QString socketName = serverName(name);
  {
    QLocalSocket running;
    running.connectToServer(socketName);
    if (running.waitForConnected(1000)) {
      running.write(encode(arguments));
      running.waitForBytesWritten(2000);
      running.disconnectFromServer();
      if (running.state() != QLocalSocket::UnconnectedState) running.waitForDisconnected(2000);
      return false;
    }
  }
  // Nobody answers: a socket file left by a crashed instance is stale.
  QLocalServer::removeServer(socketName);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketName)) {
    std::fprintf(stderr, "single instance: cannot listen on %s: %s\n", qPrintable(socketName),
                 qPrintable(server_->errorString()));
    return true;
  }
  auto callback = std::make_shared<std::function<void(QStringList)>>(std::move(onSecondInstance));
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, callback] {
    while (QLocalSocket* client = server_->nextPendingConnection()) {
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(client, &QLocalSocket::readyRead, client, [client, buffer] {
        buffer->append(client->readAll());
        if (buffer->size() > kMaxMessageBytes) {
          std::fprintf(stderr, "single instance: message too long, dropped\n");
          buffer->clear();
          client->abort();
        }
      });
      QObject::connect(client, &QLocalSocket::disconnected, client, [client, buffer, callback] {
        buffer->append(client->readAll());
        client->deleteLater();
        if (buffer->isEmpty()) return;
        const auto arguments = decode(*buffer);
        if (!arguments) {
          std::fprintf(stderr, "single instance: message is no JSON array of strings\n");
          return;
        }
        if (*callback) (*callback)(*arguments);
      });
    }
  });
  return true;
}

void registerSingleInstancePlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<LocalSocketSingleInstance>());
}

}  // namespace quorvex::shell
