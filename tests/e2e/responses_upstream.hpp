/*
 * Builds the complete HTTP text of one answer, ready to be queued as a script entry; one body
 * builder fills the plain JSON form and the first and last stream events alike, so id, model and
 * usage agree across them.
 */
#pragma once
// What a mock OpenAI Responses upstream answers: a response of given output items, whole or as the event stream
// that announces each item, streams a call's arguments and finishes it.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/scripted_upstream.hpp"

namespace corvane::test_support {

inline nlohmann::json responses_upstream_body(const std::string& status, const nlohmann::json& output) {
  return {{"id", "resp_1"}, {"object", "response"}, {"created_at", 1}, {"model", "m"}, {"status", status},
          {"output", output}, {"usage", {{"input_tokens", 5}, {"output_tokens", 3}, {"total_tokens", 8}}}};
}

// `output` must be an array, and each function_call in it must carry `arguments`, which is read
// through a const reference that cannot add a missing key.
inline std::string responses_upstream_answer(const nlohmann::json& output, bool streamed) {
  if (!streamed) return http_json_answer(responses_upstream_body("completed", output).dump());
  std::vector<std::string> events = {
      named_event("response.created", {{"response", responses_upstream_body("in_progress", nlohmann::json::array())}})};
  // An empty `output` leaves just the created and completed events.
  for (std::size_t i = 0; i < output.size(); ++i) {
    // A copy, so blanking the arguments below leaves `output` whole for the later events.
    nlohmann::json open = output[i];
    const bool call = open["type"] == "function_call";
    // Other items, such as a message, are announced already complete and get no deltas.
    if (call) {
      open["arguments"] = "";
      open["status"] = "in_progress";
    }
    events.push_back(named_event("response.output_item.added", {{"output_index", i}, {"item", open}}));
    if (call) {
      const nlohmann::json& arguments = output[i]["arguments"];
      // The arguments travel as one delta, not in pieces.
      events.push_back(named_event("response.function_call_arguments.delta",
                                   {{"output_index", i}, {"item_id", open["id"]}, {"delta", arguments}}));
      events.push_back(named_event("response.function_call_arguments.done",
                                   {{"output_index", i}, {"item_id", open["id"]}, {"arguments", arguments}}));
    }
    events.push_back(named_event("response.output_item.done", {{"output_index", i}, {"item", output[i]}}));
  }
  events.push_back(named_event("response.completed", {{"response", responses_upstream_body("completed", output)}}));
  return http_event_stream(events);
}

}  // namespace corvane::test_support
