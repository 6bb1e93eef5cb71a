/*
 * Carries a test double's TCP traffic over BSD sockets. A listener is made first and reports its
 * port; waitReadable then tells when a connection or data is there to take. No state is kept
 * between calls, so the caller owns each socket and must close it.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace quorvex::test::loopback {

Socket listenOnLoopback(std::uint16_t& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) throw std::runtime_error("loopback socket: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname reads the choice back below.
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    ::close(listener);
    throw std::runtime_error("loopback socket: bind");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

int waitReadable(Socket socket, int milliseconds) {
  pollfd waiting{static_cast<int>(socket), POLLIN, 0};
  const int ready = ::poll(&waiting, 1, milliseconds);
  // A hang-up or error also makes poll return above 0, so it counts as readable and the next
  // receive reports it.
  return ready < 0 ? -1 : (ready > 0 ? 1 : 0);
}

Socket acceptConnection(Socket listener) {
  const int connection = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return connection < 0 ? kNoSocket : connection;
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
  return static_cast<long>(::recv(static_cast<int>(socket), buffer, size, 0));
}

void sendAll(Socket socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a send to a departed peer return an error; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(static_cast<int>(socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void finishAndClose(Socket socket) {
  ::shutdown(static_cast<int>(socket), SHUT_WR);
  ::close(static_cast<int>(socket));
}

void closeSocket(Socket socket) { ::close(static_cast<int>(socket)); }

}  // namespace quorvex::test::loopback
