#include "proxy/server/sse_event.hpp"

#include <cstring>

namespace corvane::proxy::server {

void append_sse_event(std::string& out, const SseEvent& event) {
  out.reserve(out.size() + event.name.size() + event.data.size() + 16);
  if (!event.name.empty()) {
    out += "event: ";
    out += event.name;
    out += '\n';
  }
  out += "data: ";
  out += event.data;
  out += "\n\n";
}

std::string sse_event_bytes(const SseEvent& event) {
  std::string out;
  append_sse_event(out, event);
  return out;
}

std::string sse_event_bytes(SseEvent&& event) {
  constexpr std::string_view kHead = "data: ";
  if (!event.name.empty()) {
    const std::size_t room = sse_frame_room(event.name);
    if (event.data.capacity() - event.data.size() < room) return sse_event_bytes(event);
    // The same layout as below, with the name's line ahead of the data line; the room is there, so nothing moves
    // to a new buffer.
    std::string out = std::move(event.data);
    const std::size_t n = out.size();
    const std::size_t head = room - 2;
    out.append(room, '\n');
    std::memmove(out.data() + head, out.data(), n);
    char* at = out.data();
    std::memcpy(at, "event: ", 7);
    std::memcpy(at + 7, event.name.data(), event.name.size());
    at[7 + event.name.size()] = '\n';
    std::memcpy(at + 8 + event.name.size(), kHead.data(), kHead.size());
    return out;
  }
  std::string out = std::move(event.data);
  const std::size_t n = out.size();
  // The room at the end first (the last two bytes are the blank line), then the data moves up behind the head.
  out.append(kHead.size() + 2, '\n');
  std::memmove(out.data() + kHead.size(), out.data(), n);
  std::memcpy(out.data(), kHead.data(), kHead.size());
  return out;
}

}  // namespace corvane::proxy::server
