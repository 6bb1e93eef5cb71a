/*
 * Answers HTTP requests on a loopback port with scripted replies and records what arrived. One
 * acceptor thread polls the listener and hands each connection to a worker of its own, which reads
 * a single request, records it, picks a reply, sends it and closes. Scripts, record, worker list
 * and stop flag are shared under mutex_; changed_ wakes waiters both for a new request and for the
 * stop. The destructor raises the flag and then joins the threads.
 */
#include "support/web_service_double.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace quorvex::test {
namespace {

constexpr std::size_t kMaxRequestBytes = 64 * 1024 * 1024;

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

WebServiceDouble::WebServiceDouble() {
  listener_ = loopback::listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

WebServiceDouble::~WebServiceDouble() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor goes first: it alone adds to workers_, so after this join the list can be walked
  // without the mutex, which the workers still need in order to finish.
  acceptor_.join();
  for (auto& worker : workers_) worker.join();
  loopback::closeSocket(listener_);
}

std::string WebServiceDouble::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void WebServiceDouble::setReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(reply);
}

void WebServiceDouble::setResponder(const std::string& path, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[path] = std::move(responder);
}

void WebServiceDouble::queueReply(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

std::vector<WebServiceDouble::Request> WebServiceDouble::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<WebServiceDouble::Request> WebServiceDouble::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> matching;
  for (const auto& request : requests_) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

bool WebServiceDouble::waitForRequests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests recorded earlier count; a timeout with too
  // few gives false.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const Request& r) { return r.path == path; })) >= count;
  });
}

// Takes the first match of queued reply, responder and standing reply; the path is compared in
// full, query included.
WebServiceDouble::Reply WebServiceDouble::replyFor(const Request& request) {
  const std::string& path = request.path;
  std::unique_lock lock(mutex_);
  auto queued = queued_.find(path);
  if (queued != queued_.end() && !queued->second.empty()) {
    Reply reply = queued->second.front();
    queued->second.pop_front();
    return reply;
  }
  if (auto responder = responders_.find(path); responder != responders_.end()) {
    const Responder respond = responder->second;
    // Released first because a responder may call requests() or requestsTo(), which take this
    // mutex again; respond is a copy, so a setResponder meanwhile cannot pull it away.
    lock.unlock();
    return respond(request);
  }
  auto standing = standing_.find(path);
  if (standing != standing_.end()) return standing->second;
  Reply missing;
  missing.status = 404;
  return missing;
}

void WebServiceDouble::acceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // The short wait bounds how long a stop goes unnoticed.
    if (loopback::waitReadable(listener_, 50) <= 0) continue;
    const loopback::Socket connection = loopback::acceptConnection(listener_);
    if (connection == loopback::kNoSocket) continue;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, connection] { serve(connection); });
  }
}

void WebServiceDouble::serve(loopback::Socket connection) {
  std::string data;
  char buffer[16384];
  std::size_t headerEnd = std::string::npos;
  std::size_t contentLength = 0;
  // Appends one chunk to data; false means the stop, an error, a closed peer or a request past the
  // size limit, and the caller then closes without replying.
  auto readMore = [&]() -> bool {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
      }
      const int ready = loopback::waitReadable(connection, 50);
      if (ready < 0) return false;
      if (ready > 0) break;
    }
    const long n = loopback::receiveSome(connection, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return data.size() <= kMaxRequestBytes;
  };
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) {
      loopback::closeSocket(connection);
      return;
    }
  }
  Request request;
  {
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    // "GET /api/news HTTP/1.1" has spaces at 3 and 13, so the path is the 9 characters from 4.
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    // head ends before the blank line, so a request without headers has no line break and skips
    // the loop.
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
      std::size_t end = head.find("\r\n", position);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(position, end - position);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[lower(line.substr(0, colon))] = value;
      }
      position = end + 2;
    }
    if (auto length = request.headers.find("content-length"); length != request.headers.end()) {
      contentLength = std::stoul(length->second);
    }
  }
  // Body bytes that came along with the headers are already in data. With headerEnd 100 and a
  // length of 20, reading goes on until 124 bytes, 4 of them the header terminator.
  while (data.size() < headerEnd + 4 + contentLength) {
    if (!readMore()) {
      loopback::closeSocket(connection);
      return;
    }
  }
  request.body = data.substr(headerEnd + 4, contentLength);
  {
    // Recorded before the reply is chosen, so a responder finds the current request in the record
    // too.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();

  const Reply reply = replyFor(request);
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex_);
    // New requests also notify changed_; the predicate lets only the stop cut the delay short, and
    // the reply is still sent then.
    changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  if (!reply.hangUp) {
    std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) +
                         "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                         "\r\nConnection: close\r\n";
    if (!reply.contentType.empty()) answer += "Content-Type: " + reply.contentType + "\r\n";
    answer += "\r\n" + reply.body;
    loopback::sendAll(connection, answer);
  }
  loopback::finishAndClose(connection);
}

}  // namespace quorvex::test
