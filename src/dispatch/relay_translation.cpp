#include "dispatch/relay_translation.hpp"

#include <optional>
#include <string>

#include "json/bounded.hpp"
#include "json/text.hpp"

namespace corvane::dispatch {

using gateway::GatewayError;
using Step = relay::StreamTranslation::Step;

relay::StreamTranslation relay_translation_for(const providers::Provider& /*provider*/, std::string_view /*model*/) {
  return relay::StreamTranslation{&chat_passthrough_translate, &chat_passthrough_finish};
}

Step chat_passthrough_finish(streaming::StreamState& state) {
  state.ended = true;
  return std::nullopt;
}

Step chat_passthrough_translate(streaming::StreamState& state, std::string_view payload) {
  if (state.ended) return std::unexpected(GatewayError::stream("stream already ended"));
  const std::string_view trimmed = json::trim_unicode_space(payload);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "[DONE]") return chat_passthrough_finish(state);
  auto parsed = json::json_parse_bounded(trimmed, json::STREAM_JSON_BUDGET);
  if (!parsed) {
    state.ended = true;
    return std::unexpected(GatewayError::stream(parsed.error().exceeds_complexity_limit()
                                                    ? "upstream JSON exceeds complexity limit"
                                                    : "invalid upstream JSON"));
  }
  if (!parsed->is_object()) return std::nullopt;
  if (parsed->contains("error")) {
    state.ended = true;
    return std::unexpected(GatewayError::stream("upstream stream failed"));
  }
  return std::string(trimmed);
}

}  // namespace corvane::dispatch
