#pragma once
// One server-sent event as the proxy sends it: an optional name and one line of data (compact JSON never holds a
// raw line break). No id or retry field is ever written.
#include <string>
#include <string_view>

namespace corvane::proxy::server {

struct SseEvent {
  std::string name;  // empty: no "event:" line
  std::string data;

  bool operator==(const SseEvent&) const = default;
};

// The bytes a frame adds around its data: room a builder may reserve so that its data text becomes the frame in
// place.
constexpr std::size_t sse_frame_room(std::string_view name) {
  return (name.empty() ? 0 : name.size() + 8) + 8;  // "event: " name "\n", then "data: " and the blank line
}

// "event: <name>\n" (when named), "data: <data>\n", then the blank line.
void append_sse_event(std::string& out, const SseEvent& event);
std::string sse_event_bytes(const SseEvent& event);
// The same, written into the event's own data text when it is unnamed (its spare capacity saves a copy).
std::string sse_event_bytes(SseEvent&& event);

}  // namespace corvane::proxy::server
