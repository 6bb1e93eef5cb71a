#pragma once
// Facility: HTTP requests with time limits.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>

namespace quorvex::ui {

struct WebReply {
  bool ok = false;        // false: no reply (connection, time limit, TLS)
  int status = 0;         // HTTP status when ok
  QString contentType;    // the reply's Content-Type header
  QByteArray body;
  QString error;          // why, when not ok
};

// Callbacks run on the GUI thread, never before the call returns.
class WebClient {
 public:
  virtual ~WebClient() = default;
  // POST with exactly one header of our own, Content-Type.
  virtual void post(const QUrl& url, const QByteArray& body, const QString& contentType,
                    std::function<void(WebReply)> done) = 0;
  // GET without further headers; bodies larger than maxBytes fail the request.
  virtual void get(const QUrl& url, qint64 maxBytes, std::function<void(WebReply)> done) = 0;
};

}  // namespace quorvex::ui
