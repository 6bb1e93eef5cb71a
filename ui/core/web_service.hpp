#pragma once
// The one way the user interface talks to the maker's web service: a POST of a
// small JSON object of strings, answered by a JSON object. Also the browser
// pages and downloads that hang off the same base address.

#include <QJsonObject>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "ui/core/json_text.hpp"
#include "ui/core/web_client.hpp"

namespace quorvex::ui {

// The built-in value of the preference "webServiceBaseAddress".
inline constexpr const char* kDefaultWebServiceBaseAddress = "https://www.quorvex.net";

class WebService {
 public:
  // `client` must outlive this object. `baseAddress`: scheme and host, no path.
  WebService(WebClient* client, QString baseAddress);

  // postWebService: one POST of the fields to base + path. `done` gets the
  // reply object, or nullopt on any failure to connect, send, receive (within
  // the client's time limit), decode or parse, or when the reply is no JSON
  // object. The HTTP status is not examined.
  void post(const QString& path, const Fields& fields,
            std::function<void(std::optional<QJsonObject>)> done);

  // Base address followed by a page path (which may carry a query).
  QUrl pageUrl(const QString& pagePath) const;
  const QString& baseAddress() const { return base_; }
  WebClient* client() const { return client_; }

  // An installer may come only over https from the web service's own host and
  // port. A base address on the loopback interface (a local test service)
  // also allows its own scheme.
  bool isTrustedDownload(const QUrl& url) const;

  // Decodes a reply body as the web service sends it: UTF-8 for
  // "application/json" without a charset, the declared charset where one is
  // given, Latin-1 otherwise; then parses a JSON object.
  static std::optional<QJsonObject> decodeReply(const WebReply& reply);

 private:
  WebClient* client_;
  QString base_;
};

// Only https links are handed to the browser from content of the web service.
bool isSafeWebLink(const QUrl& url);

}  // namespace quorvex::ui
