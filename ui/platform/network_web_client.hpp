#pragma once
// HTTP through QNetworkAccessManager, every request with a time limit so a
// silent server cannot hold the loading overlay for good.

#include <QNetworkAccessManager>
#include <chrono>

#include "ui/core/web_client.hpp"

namespace quorvex::ui {

class NetworkWebClient final : public WebClient {
 public:
  // `requestLimit` bounds the API requests, `downloadLimit` a whole download
  // (a transfer that stalls for requestLimit also ends it).
  NetworkWebClient(std::chrono::milliseconds requestLimit = std::chrono::seconds(30),
                   std::chrono::milliseconds downloadLimit = std::chrono::minutes(15));

  void post(const QUrl& url, const QByteArray& body, const QString& contentType,
            std::function<void(WebReply)> done) override;
  void get(const QUrl& url, qint64 maxBytes, std::function<void(WebReply)> done) override;

 private:
  void follow(class QNetworkReply* reply, std::chrono::milliseconds limit, qint64 maxBytes,
              std::function<void(WebReply)> done);

  QNetworkAccessManager manager_;
  std::chrono::milliseconds requestLimit_;
  std::chrono::milliseconds downloadLimit_;
};

}  // namespace quorvex::ui
