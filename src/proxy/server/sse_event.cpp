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

}  // namespace corvane::proxy::server
