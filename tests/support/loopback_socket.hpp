#pragma once
// The few TCP socket calls of the test doubles that serve on 127.0.0.1, on
// each platform's own socket API (BSD sockets, Winsock).

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorvex::test::loopback {

// A socket handle (a descriptor or a SOCKET); kNoSocket when none.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on 127.0.0.1 and a free port; throws when none can be made.
Socket listenOnLoopback(std::uint16_t& port);
// Waits up to `milliseconds` for the socket to be readable (a connection to
// accept, data or the peer's end): 1 readable, 0 not yet, -1 failed.
int waitReadable(Socket socket, int milliseconds);
// kNoSocket when no connection could be taken.
Socket acceptConnection(Socket listener);
// Bytes read, 0 at the peer's end, negative on failure.
long receiveSome(Socket socket, char* buffer, std::size_t size);
// Sends all of it; stops quietly when the peer has gone.
void sendAll(Socket socket, const std::string& data);
// Ends the sending side (the peer reads the end), then closes.
void finishAndClose(Socket socket);
void closeSocket(Socket socket);

}  // namespace quorvex::test::loopback
