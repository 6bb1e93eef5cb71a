#pragma once
// A stand-in for the maker's web service on 127.0.0.1: plain HTTP/1.1, one
// request per connection, scripted replies per path (/api/signin, /api/update,
// /api/news, an installer download, ...), and a record of every request.
// Thread-safe: the server runs on its own threads; the test thread scripts
// and inspects it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvex::test {

class WebServiceDouble {
 public:
  struct Request {
    std::string method;
    std::string path;  // with the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body = "{}";
    // Waits this long before answering (a slow or silent server).
    std::chrono::milliseconds delay{0};
    // Closes the connection without any answer.
    bool hangUp = false;
  };

  WebServiceDouble();
  ~WebServiceDouble();
  WebServiceDouble(const WebServiceDouble&) = delete;
  WebServiceDouble& operator=(const WebServiceDouble&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;

  // The reply for a path from now on. Paths without one get 404 and "{}".
  void setReply(const std::string& path, Reply reply);
  // The standing reply for a path made from each request (called on a server
  // thread); it takes the place of setReply's.
  using Responder = std::function<Reply(const Request&)>;
  void setResponder(const std::string& path, Responder responder);
  // One-time replies for a path, used in order before the standing one.
  void queueReply(const std::string& path, Reply reply);

  std::vector<Request> requests() const;
  std::vector<Request> requestsTo(const std::string& path) const;
  // Waits until `count` requests to the path have arrived (answered or not).
  bool waitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(std::intptr_t connection);
  Reply replyFor(const Request& request);

  std::intptr_t listener_ = -1;  // a loopback::Socket
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, Reply> standing_;
  std::map<std::string, Responder> responders_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace quorvex::test
