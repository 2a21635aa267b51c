#include "proxy/server/sse_event.hpp"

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
  out.reserve(out.size() + kHead.size() + 2);
  out.insert(0, kHead);
  out += "\n\n";
  return out;
}

}  // namespace corvane::proxy::server
