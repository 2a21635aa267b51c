#include "reasoning/reasoning_text.hpp"

#include "streaming/stream_reasoning.hpp"

namespace corvane::reasoning {

std::string reasoning_text(const nlohmann::json& message) {
  std::string out;
  if (!message.is_object()) return out;
  const auto blocks = message.find("reasoning");
  if (blocks == message.end() || !blocks->is_array()) return out;
  for (const auto& block : *blocks) {
    if (auto text = streaming::reasoning_delta_text(block)) out += *text;
  }
  return out;
}

}  // namespace corvane::reasoning
