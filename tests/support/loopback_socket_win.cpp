/*
 * Carries a test double's TCP traffic over Winsock. Making a listener also starts Winsock, and the
 * other calls rely on it already running, so the listener comes first. Sockets travel as signed
 * integers and are turned back into SOCKET for each system call; the caller owns them and must
 * close them.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace quorvex::test::loopback {
namespace {

void startWinsock() {
  static std::once_flag once;
  // If the start throws, the flag stays unset and the next listener tries again.
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("loopback socket: WSAStartup");
  });
}

// kNoSocket (-1) turns into INVALID_SOCKET, whose bits are all ones.
SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

}  // namespace

Socket listenOnLoopback(std::uint16_t& port) {
  startWinsock();
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) throw std::runtime_error("loopback socket: socket");
  // No other program may take over the port while the double serves it.
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    ::closesocket(listener);
    throw std::runtime_error("loopback socket: bind");
  }
  int length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is held in network byte order: 8080 would read as 36895 on a little-endian machine
  // without ntohs.
  port = ntohs(address.sin_port);
  return static_cast<Socket>(listener);
}

int waitReadable(Socket socket, int milliseconds) {
  WSAPOLLFD waiting{native(socket), POLLRDNORM, 0};
  const int ready = ::WSAPoll(&waiting, 1, milliseconds);
  return ready == SOCKET_ERROR ? -1 : (ready > 0 ? 1 : 0);
}

Socket acceptConnection(Socket listener) {
  const SOCKET connection = ::accept(native(listener), nullptr, nullptr);
  // SOCKET is unsigned, so failure must be found by comparing with INVALID_SOCKET; a test for
  // below zero would never hold.
  return connection == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(connection);
}

long receiveSome(Socket socket, char* buffer, std::size_t size) {
  return ::recv(native(socket), buffer, static_cast<int>(size), 0);
}

void sendAll(Socket socket, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int n = ::send(native(socket), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return;
    // A send may take only part: with 600 of 1000 bytes taken, the next round offers the last 400.
    sent += static_cast<std::size_t>(n);
  }
}

void finishAndClose(Socket socket) {
  ::shutdown(native(socket), SD_SEND);
  ::closesocket(native(socket));
}

void closeSocket(Socket socket) { ::closesocket(native(socket)); }

}  // namespace quorvex::test::loopback
