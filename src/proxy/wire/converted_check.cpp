/*
 * Checks a converted request member by member in a fixed order: fallback, stop, tool call ids,
 * then nesting. The first failed check returns, so a request with several faults reports one. Null
 * passes the member checks just as absence does. Nesting comes last because it walks the whole
 * value, while the others look at single members.
 */
#include "proxy/wire/converted_check.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "json/lookup.hpp"
#include "json/tokenizer.hpp"
#include "proxy/wire/layer.hpp"

namespace corvane::proxy::wire {
namespace {

using Json = nlohmann::json;

bool absent_or_null(const Json* value) { return value == nullptr || value->is_null(); }

bool texts(const Json& value) {
  if (value.is_string()) return true;
  // An empty list passes, since all_of holds over no items.
  return value.is_array() && std::ranges::all_of(value, [](const Json& item) { return item.is_string(); });
}

// Whether arrays and objects nest at most `limit` deep: the reader counts those open at once.
bool nesting_within(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return true;
  // An explicit stack: the value may be far deeper than the thread's stack allows.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copied out before the pop, which destroys the stack's own entry.
    auto [node, depth] = pending.back();
    pending.pop_back();
    // The outermost container has depth 1, so under a limit of 2 [[1]] passes and [[[]]] fails at
    // depth 3, though its innermost array is empty.
    if (depth > limit) return false;
    for (const Json& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return true;
}

}  // namespace

std::optional<ConvertedFault> converted_request_fault(const Json& converted, NativeWire wire) {
  if (const Json* fallback = json::object_member(converted, "fallback"); !absent_or_null(fallback)) {
    if (!fallback->is_array()) return ConvertedFault{400, kFallbackNotModelList};
    for (const Json& model : *fallback) {
      if (!model.is_string()) return ConvertedFault{400, kFallbackNotModelList};
    }
  }
  // Stop sequences are none (null), a text or a list of texts.
  const Json* config = json::object_member(converted, "provider_config");
  // absent_or_null has to run first: it catches the null pointer that *stop would dereference.
  if (const Json* stop = config != nullptr ? json::object_member(*config, "stop") : nullptr;
      !absent_or_null(stop) && !texts(*stop)) {
    switch (wire) {
      case NativeWire::Messages: return ConvertedFault{400, kStopSequencesNotTexts};
      case NativeWire::Gemini: return ConvertedFault{400, kStopSequencesNotTextsGemini};
      case NativeWire::Chat:
      case NativeWire::Responses: return ConvertedFault{400, kStopNotTexts};
    }
  }
  if (const Json* messages = json::array_member(converted, "messages")) {
    for (const Json& message : *messages) {
      // The role is not consulted, so a non-text id is refused on whichever message carries it.
      if (const Json* id = json::object_member(message, "tool_call_id"); !absent_or_null(id) && !id->is_string()) {
        return ConvertedFault{400, wire == NativeWire::Messages ? kToolUseIdNotText : kToolCallIdNotText};
      }
    }
  }
  if (!nesting_within(converted, json::kDefaultMaxNesting)) return ConvertedFault{413, kWireJsonTooComplex};
  return std::nullopt;
}

}  // namespace corvane::proxy::wire
