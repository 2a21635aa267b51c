/*
 * Joins the text of a message's reasoning blocks in array order; a block that yields no text is
 * skipped and leaves no gap or separator in the result.
 */
#include "reasoning/reasoning_text.hpp"

#include "json/lookup.hpp"
#include "streaming/stream_reasoning.hpp"

namespace corvane::reasoning {

std::string reasoning_text(const nlohmann::json& message) {
  std::string out;
  const nlohmann::json* blocks = json::array_member(message, "reasoning");
  if (blocks == nullptr) return out;
  for (const auto& block : blocks->get_ref<const nlohmann::json::array_t&>()) {
    if (auto text = streaming::reasoning_delta_text(block)) out += *text;
  }
  return out;
}

}  // namespace corvane::reasoning
