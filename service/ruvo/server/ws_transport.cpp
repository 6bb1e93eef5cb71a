/*
 * Supplies the default behaviour a transport gets when it does not override the optional
 * operations, and the text form of a received item for logs.
 */
#include "ruvo/server/ws_transport.hpp"

namespace ruvo::server {

namespace {
const char* kind_name(WsItemKind kind) {
  switch (kind) {
    case WsItemKind::binary: return "binary";
    case WsItemKind::text: return "text";
    case WsItemKind::close: return "close";
    case WsItemKind::closing: return "closing";
    case WsItemKind::closed: return "closed";
    case WsItemKind::error: return "error";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind is not handled.
  return "unknown";
}
}  // namespace

// Appends to its own head, so body is left unchanged and is no longer needed once send_binary
// starts.
boost::asio::awaitable<void> WsTransport::send_binary_parts(ruvo::Bytes head, const ruvo::Bytes& body) {
  head.insert(head.end(), body.begin(), body.end());
  co_await send_binary(std::move(head));
}

void WsTransport::split_binary_frames(FrameHeadSplitter) {}

std::string to_string(const WsItem& item) {
  std::string out = std::string("WsItem(kind=") + kind_name(item.kind);
  // A frame split into a 5-byte head and 100 bytes of data shows size=105, the same as when it
  // comes whole.
  if (item.kind == WsItemKind::binary || item.kind == WsItemKind::text)
    out += ", size=" + std::to_string(item.head.size() + item.data.size());
  if (item.close_code) out += ", close_code=" + std::to_string(*item.close_code);
  if (!item.description.empty()) out += ", description=" + item.description;
  return out + ")";
}

}  // namespace ruvo::server
