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
  if (!event.name.empty()) return sse_event_bytes(event);
  constexpr std::string_view kHead = "data: ";
  std::string out = std::move(event.data);
  const std::size_t n = out.size();
  // The room at the end first (the last two bytes are the blank line), then the data moves up behind the head.
  out.append(kHead.size() + 2, '\n');
  std::memmove(out.data() + kHead.size(), out.data(), n);
  std::memcpy(out.data(), kHead.data(), kHead.size());
  return out;
}

}  // namespace corvane::proxy::server
