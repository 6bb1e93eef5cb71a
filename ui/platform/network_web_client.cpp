#include "ui/platform/network_web_client.hpp"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <limits>

namespace quorvex::ui {

NetworkWebClient::NetworkWebClient(std::chrono::milliseconds requestLimit,
                                   std::chrono::milliseconds downloadLimit)
    : requestLimit_(requestLimit), downloadLimit_(downloadLimit) {
  // Redirects stay on https and the same origin only when the url itself asks
  // for nothing else.
  manager_.setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

void NetworkWebClient::post(const QUrl& url, const QByteArray& body, const QString& contentType,
                            std::function<void(WebReply)> done) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
  request.setTransferTimeout(static_cast<int>(requestLimit_.count()));
  follow(manager_.post(request, body), requestLimit_, std::numeric_limits<qint64>::max(),
         std::move(done));
}

void NetworkWebClient::get(const QUrl& url, qint64 maxBytes, std::function<void(WebReply)> done) {
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
  request.setTransferTimeout(static_cast<int>(requestLimit_.count()));
  follow(manager_.get(request), downloadLimit_, maxBytes, std::move(done));
}

void NetworkWebClient::follow(QNetworkReply* reply, std::chrono::milliseconds limit,
                              qint64 maxBytes, std::function<void(WebReply)> done) {
  // The transfer time-out ends a stalled exchange; this one ends a slow one.
  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
  deadline->start(limit);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, maxBytes](qint64 received, qint64) {
                     if (received > maxBytes) reply->abort();
                   });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
    reply->deleteLater();
    WebReply result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An HTTP error status is still a reply: its body is what counts.
    result.ok = status.isValid() && reply->error() != QNetworkReply::OperationCanceledError &&
                reply->error() != QNetworkReply::TimeoutError;
    result.status = status.toInt();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    // An aborted reply is closed: there is no body to read.
    if (reply->isOpen()) result.body = reply->readAll();
    result.error = reply->errorString();
    done(result);
  });
}

}  // namespace quorvex::ui
