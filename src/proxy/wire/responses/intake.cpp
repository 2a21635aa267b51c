/*
 * Turns a whole Responses request body into the canonical chat request, or into the text of the
 * first refusal. The body's members are checked first, then the input becomes messages, then a row
 * of conversion steps fills one shared object, and at last the parts are joined. Later code leans
 * on the first check, which is what makes reading `stream` as a boolean possible.
 */
#include "proxy/wire/responses/intake.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "proxy/wire/expect_array.hpp"
#include "proxy/wire/responses/config.hpp"
#include "proxy/wire/responses/controls.hpp"
#include "proxy/wire/responses/input.hpp"
#include "proxy/wire/responses/tools.hpp"

namespace corvane::proxy::wire::responses {
namespace {

using corvane::json::object_member;
using nlohmann::json;

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Sorted, so a name is found by binary search.
constexpr std::array<std::string_view, 19> kAcceptedMembers = {
    "access_programs", "client_metadata", "include",     "input",  "instructions", "max_output_tokens",
    "model",           "parallel_tool_calls", "prompt_cache_key", "reasoning", "service_tier", "store",
    "stream",          "stream_options",  "temperature", "text",   "tool_choice",  "tools",
    "top_p",
};
// Stops the build when a name is added out of place, which the search would otherwise miss. Order
// is by byte: "tool_choice" precedes "tools" because '_' (95) is below 's' (115).
static_assert(std::ranges::is_sorted(kAcceptedMembers));

constexpr std::string_view kEncryptedReasoning = "reasoning.encrypted_content";

std::expected<void, std::string> check_members(const json& body) {
  // Neither name is an accepted member, so the last loop would refuse them too; testing them first
  // gives the client the real reason.
  for (std::string_view stored : {"previous_response_id", "conversation"}) {
    if (object_member(body, stored) != nullptr) {
      return refuse(std::string(stored) + " is unsupported: this endpoint is stateless");
    }
  }
  const json* store = object_member(body, "store");
  // An explicit false and an absent member pass; true or a value of another type is refused.
  if (store != nullptr && !(store->is_boolean() && !store->get<bool>())) {
    return refuse("store must be false: this endpoint is stateless");
  }
  if (const json* stream = object_member(body, "stream"); stream != nullptr && !stream->is_boolean()) {
    return refuse("stream must be a boolean");
  }
  if (const json* include = object_member(body, "include")) {
    auto elements = expect_array(*include, "include");
    if (!elements) return std::unexpected(std::move(elements.error()));
    // An empty list passes, and so does the one accepted name repeated.
    for (const json& element : *elements) {
      if (!element.is_string() || element.get_ref<const std::string&>() != kEncryptedReasoning) {
        return refuse("unsupported include: " + corvane::json::to_json_string(element));
      }
    }
  }
  // The object's own order is ascending by name, so the first unknown name found is the one to report.
  for (const auto& [name, value] : body.items()) {
    if (!std::ranges::binary_search(kAcceptedMembers, std::string_view(name))) {
      return refuse("unsupported Responses request field: " + name);
    }
  }
  return {};
}

}  // namespace

std::expected<json, std::string> responses_request_to_canonical(const json& body) {
  if (!body.is_object()) return refuse("request must be an object");
  if (!body.empty()) {
    if (auto checked = check_members(body); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Runs before the steps, so a fault in the input is reported ahead of one in the tools or
  // sampling members.
  auto messages = responses_input_to_messages(body);
  if (!messages) return std::unexpected(std::move(messages.error()));

  json members = json::object();
  using Step = std::expected<void, std::string> (*)(const json&, json&);
  // The steps run in this order on the same object and the first refusal ends the request, so the
  // order decides which of several faults the client sees.
  for (Step step : {&responses_controls_to_canonical, &responses_sampling_to_canonical,
                    &responses_reasoning_to_canonical, &responses_text_to_canonical, &responses_tools_to_canonical,
                    &responses_tool_choice_to_canonical}) {
    if (auto done = step(body, members); !done) return std::unexpected(std::move(done.error()));
  }

  json request = json::object();
  // A missing model is passed on as null and not refused here.
  request["model"] = corvane::json::member_or_null(body, "model");
  request["messages"] = std::move(*messages);
  const json* stream = object_member(body, "stream");
  // An absent member means false. On a value that is no boolean get would throw, which
  // check_members has ruled out.
  request["stream"] = stream != nullptr && stream->get<bool>();
  // Merged last, so a step that wrote "model", "messages" or "stream" would replace the value set
  // above. The values are moved out, leaving `members` spent.
  for (auto& [name, value] : members.items()) request[name] = std::move(value);
  return request;
}

}  // namespace corvane::proxy::wire::responses
