#include "shell/plugins/local_socket_single_instance.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <cstdio>

#include "shell/plugins/instance_endpoint.hpp"
#include "shell/plugins/native_plugins.hpp"

namespace quorvex::shell {
namespace {

// How often a name that changes hands between the claim and the hand-over is
// tried again before this start gives up on it.
constexpr int kClaimAttempts = 3;

enum class Step { Served, HandedOver, Passed };

void report(const InstanceEndpoint& endpoint, const QString& problem) {
  std::fprintf(stderr, "single instance: %s: %s\n", qPrintable(endpoint.displayName()), qPrintable(problem));
}

QString names(const std::vector<std::unique_ptr<InstanceEndpoint>>& endpoints) {
  QStringList list;
  for (const auto& endpoint : endpoints) list.append(endpoint->displayName());
  return list.join(", ");
}

// Claims the endpoint, or hands the message to the instance that serves it.
// Passed: neither (the reason is printed); the next endpoint decides.
Step claimOrHandOver(InstanceEndpoint& endpoint, const QByteArray& message) {
  for (int attempt = 1;; ++attempt) {
    const auto claim = endpoint.claim();
    // A claim that succeeds may have met something amiss on the way.
    if (!claim.problem.isEmpty()) report(endpoint, claim.problem);
    if (claim.kind == InstanceEndpoint::Claim::Served) return Step::Served;
    if (claim.kind == InstanceEndpoint::Claim::Failed) return Step::Passed;
    const auto handover = endpoint.handOver(message);
    switch (handover.kind) {
      case InstanceEndpoint::Handover::Delivered:
        return Step::HandedOver;
      case InstanceEndpoint::Handover::Refused:
        report(endpoint, handover.problem + "; it is handed nothing");
        return Step::Passed;
      case InstanceEndpoint::Handover::Gone:
        if (attempt == kClaimAttempts) {
          report(endpoint, "changed hands too often; not used by this start");
          return Step::Passed;
        }
        break;
    }
  }
}

}  // namespace

LocalSocketSingleInstance::LocalSocketSingleInstance() = default;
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

// The endpoints are claimed in their order: the first that another instance
// of this member serves gets the arguments and this start ends; one served
// by anyone else is handed nothing and passed over.
bool LocalSocketSingleInstance::ensureSingleInstance(
    const QString& name, const QStringList& arguments,
    std::function<void(QStringList)> onSecondInstance) {
  const QByteArray message = encode(arguments);
  std::vector<std::unique_ptr<InstanceEndpoint>> served;
  bool passedOver = false;
  for (auto& endpoint : instanceEndpoints(name)) {
    switch (claimOrHandOver(*endpoint, message)) {
      case Step::Served:
        served.push_back(std::move(endpoint));
        break;
      case Step::HandedOver:
        return false;  // what this start served is released with `served`
      case Step::Passed:
        passedOver = true;
        break;
    }
  }
  if (served.empty()) {
    std::fprintf(stderr, "single instance: no name could be served; this start runs without the check\n");
  } else if (passedOver) {
    std::fprintf(stderr, "single instance: this start is the only instance of its session, through %s\n",
                 qPrintable(names(served)));
  }
  auto callback = std::make_shared<std::function<void(QStringList)>>(std::move(onSecondInstance));
  for (auto& endpoint : served) {
    endpoint->serve(kMaxMessageBytes, [callback](const QByteArray& received) {
      if (received.isEmpty()) return;  // a start that connected and wrote nothing
      const auto later = decode(received);
      if (!later) {
        std::fprintf(stderr, "single instance: message is no JSON array of strings\n");
        return;
      }
      if (*callback) (*callback)(*later);
    });
  }
  served_ = std::move(served);
  return true;
}

void registerSingleInstancePlugin(const PluginRegistrar& registrar) {
  registrar.registry->add(std::make_unique<LocalSocketSingleInstance>());
}

}  // namespace quorvex::shell
