/*
 * Builds addresses from one base, sends a JSON POST through a WebClient and turns the raw reply
 * into a JSON object or nullopt. post() hands the client a callback that runs decodeReply(), where
 * transport failures, undecodable bytes and bodies that are no JSON object all end as the same
 * nullopt. The link checks only compare parts of URLs and send nothing.
 */
#include "ui/core/web_service.hpp"

#include <QHostAddress>
#include <QJsonDocument>
#include <QStringDecoder>

namespace quorvex::ui {
namespace {

// mid(1) skips the media type, so only parameters are searched: application/json; charset="utf-8"
// gives utf-8 without its quotes, and no charset parameter gives nullopt.
std::optional<QString> charsetOf(const QString& contentType) {
  for (const QString& part : contentType.split(';').mid(1)) {
    const QString trimmed = part.trimmed();
    if (trimmed.startsWith("charset=", Qt::CaseInsensitive)) {
      QString charset = trimmed.mid(8).trimmed();
      if (charset.size() >= 2 && charset.startsWith('"') && charset.endsWith('"')) {
        charset = charset.mid(1, charset.size() - 2);
      }
      return charset;
    }
  }
  return std::nullopt;
}

bool isLoopback(const QUrl& url) {
  const QString host = url.host();
  if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
  // A host name other than localhost is not looked up: it gives a null address and counts as not
  // loopback.
  const QHostAddress address(host);
  return !address.isNull() && address.isLoopback();
}

}  // namespace

WebService::WebService(WebClient* client, QString baseAddress)
    : client_(client), base_(std::move(baseAddress)) {
  while (base_.endsWith('/')) base_.chop(1);
}

void WebService::post(const QString& path, const Fields& fields,
                      std::function<void(std::optional<QJsonObject>)> done) {
  const QUrl url(base_ + path);
  if (!url.isValid()) {
    done(std::nullopt);
    return;
  }
  // The callback captures done but not this, so it does not depend on the WebService still
  // existing.
  client_->post(url, jsonObjectOfStrings(fields), "application/json; charset=UTF-8",
                [done = std::move(done)](WebReply reply) { done(decodeReply(reply)); });
}

QUrl WebService::pageUrl(const QString& pagePath) const { return QUrl(base_ + pagePath); }

bool WebService::isTrustedDownload(const QUrl& url) const {
  const QUrl base(base_);
  if (!url.isValid() || url.host().compare(base.host(), Qt::CaseInsensitive) != 0) return false;
  const QString scheme = url.scheme().toLower();
  // Explicit and implied ports compare equal: https without a port matches https with :443, but
  // not with :8443.
  if (url.port(scheme == "https" ? 443 : 80) !=
      base.port(base.scheme().toLower() == "https" ? 443 : 80)) {
    return false;
  }
  if (scheme == "https") return true;
  return isLoopback(base) && scheme == base.scheme().toLower();
}

std::optional<QJsonObject> WebService::decodeReply(const WebReply& reply) {
  if (!reply.ok) return std::nullopt;
  const QString type = reply.contentType.trimmed();
  const std::optional<QString> charset = charsetOf(type);
  const QString mediaType = type.section(';', 0, 0).trimmed().toLower();
  QString text;
  if (charset) {
    // Stateless makes a multi-byte character cut off at the end an error instead of waiting for
    // more bytes.
    QStringDecoder decoder(charset->toUtf8().constData(), QStringConverter::Flag::Stateless);
    if (!decoder.isValid()) return std::nullopt;
    text = decoder.decode(reply.body);
    if (decoder.hasError()) return std::nullopt;
  } else if (mediaType == "application/json") {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    text = decoder.decode(reply.body);
    if (decoder.hasError()) return std::nullopt;
  } else {
    text = QString::fromLatin1(reply.body);
  }
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

bool isSafeWebLink(const QUrl& url) {
  return url.isValid() && url.scheme().toLower() == "https" && !url.host().isEmpty();
}

}  // namespace quorvex::ui
