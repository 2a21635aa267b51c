/*
 * Builds the upstream request from the one held in an output contract. rewrite_request_for_shim
 * works on a copy: it removes what the upstream must not see, then either keeps the native answer
 * format, writes an instruction, or forces a single tool. One instruction string runs through
 * these steps, and it has to be empty at the end if its text has moved into the tool's schema.
 * take_request_for_shim skips the copy for inactive contracts, and shim_request_for_attempt starts
 * again from the contract and appends the validation errors. Prompt texts read contract.request
 * rather than the copy, because members are erased from the copy along the way.
 */
#include "reasoning/shim_rewrite.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"
#include "streaming/toolcall/history_validation.hpp"

namespace corvane::reasoning {

// Member names as views: a map search then compares lengths and bytes inline.
using namespace std::string_view_literals;

using Json = nlohmann::json;
using gateway::GatewayError;

namespace {

// Ends in ": " because shim_request_for_attempt appends the joined errors directly behind it.
constexpr std::string_view kShimRepairPrefix =
    "The previous attempt did not satisfy the output contract. Generate the complete answer again, correcting these "
    "validation errors: ";
constexpr std::string_view kForcedToolDescription = "Return the completed answer in the specified format.";
// Has to read as the last item of the key list: tool_prompt puts it behind "and " and follows it
// with a full stop.
constexpr std::string_view kCaptureKeysText =
    "reasoning (a brief explanation of the answer; do not provide private deliberation)";

// Members through which an extension object could carry its own tools, answer format or conversation past the
// rewrite.
constexpr std::array<std::string_view, 15> kExtensionShapeMembers = {
    "tools",  "tool_choice", "toolConfig", "response_format", "responseSchema", "responseMimeType",
    "output_config", "output_format", "text", "messages", "input", "contents", "system", "systemInstruction",
    "instructions"};
// strip_reasoning_controls applies this one list to the top level and to each extension object.
constexpr std::array<std::string_view, 5> kTopReasoningControls = {"reasoning_effort", "reasoning_mode",
                                                                   "reasoning_summary", "reasoning", "thinking"};

GatewayError shim_request_error(std::string_view text) { return GatewayError::provider_error(400, std::string(text)); }

// Provider extension objects ("x-anthropic", "x-gemini", ...); the cache segments of "x-cache" are ours.
template <typename Visit>
void for_each_extension_object(Json& request, Visit&& visit) {
  // Iterator keys exist for objects only; it.key() on an array would throw.
  if (!request.is_object()) return;
  for (auto it = request.begin(); it != request.end(); ++it) {
    const std::string& name = it.key();
    // Scalars are skipped as well as foreign names. The visitor may edit the object it gets, but
    // must not remove it from the request, since the loop's iterator still points at it.
    if (!name.starts_with("x-") || name == "x-cache" || !it->is_object()) continue;
    visit(*it);
  }
}

// Nothing for an absent member and for one that is not an object, so callers can edit the result
// without another type check.
Json* object_member_mut(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it != value.end() && it->is_object() ? &*it : nullptr;
}

void erase_member(Json& value, std::string_view name) {
  // The names asked for are mostly absent: a scan of the few members spares the erase's search with a built key.
  if (json::object_member(value, name) != nullptr) value.erase(std::string(name));
}

void strip_extension_shapes(Json& request) {
  for_each_extension_object(request, [](Json& extension) {
    for (const std::string_view name : kExtensionShapeMembers) erase_member(extension, name);
    // Only the two format members go; the object itself stays with its other generation settings.
    if (Json* config = object_member_mut(extension, "generationConfig")) {
      erase_member(*config, "responseSchema");
      erase_member(*config, "responseMimeType");
    }
  });
}

// Reasoning capture needs the JSON envelope even when there are no tools, while tool emulation
// with an empty tool set needs no prompt.
bool tools_prompted(const OutputContract& contract) {
  return contract.reasoning_capture || (contract.tools_emulated && !contract.tools.empty());
}

std::string tool_prompt(const OutputContract& contract) {
  const Json& original = contract.request;
  // Read from the contract's own request: by the time this runs, the caller has erased tool_choice
  // and parallel_tool_calls from its copy.
  const Json* choice = json::object_member(original, "tool_choice");
  std::string text = "Return one JSON object with content (the final answer), tool_calls (an array of objects with name "
                     "and arguments), and ";
  text += contract.reasoning_capture ? kCaptureKeysText : std::string_view("no other keys");
  text += ". Tools available: ";
  json::append_json(text, tool_listing(contract));
  text += ". Tool selection: ";
  if (choice != nullptr) {
    json::append_json(text, *choice);
  } else {
    // Quoted to look like a choice given as a JSON string: "required" is written with its quotes
    // too.
    text += "\"auto\"";
  }
  text += ". Do not execute tools. Use an empty tool_calls array when answering. Do not include markdown fences.";
  // The schema is stated here because the caller's separate schema instruction is skipped once
  // tools are prompted.
  if (contract.response) {
    text += " When answering, content must be a JSON value satisfying this schema: ";
    json::append_json(text, contract.response->client_schema);
    text += '.';
  }
  const Json* parallel = json::object_member(original, "parallel_tool_calls");
  // Only an explicit false limits the calls; an absent member, null or true adds no sentence.
  if (parallel != nullptr && parallel->is_boolean() && !parallel->get<bool>()) text += " Return at most one tool call.";
  return text;
}

// Tool results and assistant calls as plain messages: an upstream without (native) tools gets no tool roles.
void flatten_tool_history(Json& messages) {
  for (Json& message : messages) {
    const std::string* role = json::text_member(message, "role");
    if (role != nullptr && *role == "tool") {
      // Built completely before the assignment below, which destroys the content it reads and the
      // string `role` points to; hence also the `continue`. A tool message with id "c1" and
      // content "7" becomes a user message whose content is the JSON text of an object with
      // tool_call_id "c1" and result "7".
      const Json result = Json{{"tool_call_id", json::member_or_null(message, "tool_call_id")},
                               {"result", json::member_or_null(message, "content")}};
      message = Json{{"role", "user"}, {"content", json::to_json_string(result)}};
      continue;
    }
    const Json* calls = json::array_member(message, "tool_calls");
    if (calls == nullptr) continue;
    // The same order as above: `calls` points into the message that the next statement replaces.
    // Content and calls end up in one JSON text, and other members of the message are dropped.
    const Json turn = Json{{"content", json::member_or_null(message, "content")},
                           {"tool_calls", tool_calls_for_prompt(*calls)}};
    message = Json{{"role", "assistant"}, {"content", json::to_json_string(turn)}};
  }
}

std::expected<void, GatewayError> rewrite_tool_history(Json& request) {
  const auto messages = request.is_object() ? request.find("messages"sv) : request.end();
  if (!request.is_object() || messages == request.end() || !messages->is_array()) {
    return std::unexpected(shim_request_error("messages must be an array"));
  }
  const auto& list = messages->get_ref<const Json::array_t&>();
  // Has to run before the flattening, which removes the tool roles and call members that a tool
  // history consists of.
  if (auto valid = streaming::toolcall::validate_chat_tool_history(std::span<const Json>(list)); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  flatten_tool_history(*messages);
  return {};
}

// Cache segments count messages from the start; one inserted in front moves every boundary by one.
void shift_cache_segments(Json& request) {
  Json* cache = object_member_mut(request, "x-cache");
  if (cache == nullptr) return;
  const auto segments = cache->find("segments");
  if (segments == cache->end() || !segments->is_array()) return;
  for (Json& segment : *segments) {
    if (!segment.is_object()) continue;
    const auto upto = segment.find("upto_message"sv);
    if (upto == segment.end()) continue;
    // Unsigned is tested first because is_number_integer is also true for unsigned values. The
    // largest value stays as it is, since adding one would wrap to 0; negative numbers and
    // non-integers are left alone. A boundary of 3 becomes 4.
    if (upto->is_number_unsigned()) {
      const auto value = upto->get<std::uint64_t>();
      if (value != std::numeric_limits<std::uint64_t>::max()) *upto = value + 1;
    } else if (upto->is_number_integer() && upto->get<std::int64_t>() >= 0) {
      *upto = static_cast<std::uint64_t>(upto->get<std::int64_t>()) + 1;
    }
  }
}

std::expected<void, GatewayError> place_instruction(Json& request, std::string instruction) {
  const auto messages = request.is_object() ? request.find("messages"sv) : request.end();
  if (!request.is_object() || messages == request.end() || !messages->is_array()) {
    return std::unexpected(shim_request_error("messages must be an array"));
  }
  // Takes the first system or developer message wherever it stands in the list, and returns after
  // it, so the instruction is placed once.
  for (Json& message : *messages) {
    const std::string* role = json::text_member(message, "role");
    if (role == nullptr || (*role != "system" && *role != "developer")) continue;
    const auto content = message.find("content"sv);
    if (content != message.end() && content->is_string()) {
      auto& text = content->get_ref<std::string&>();
      text += "\n\n";
      text += instruction;
    } else if (content != message.end() && content->is_array()) {
      content->push_back(Json{{"type", "text"}, {"text", std::move(instruction)}});
    } else {
      // A system message whose content is missing, null or of another type fails the request; no
      // second system message is added in its place.
      return std::unexpected(shim_request_error("system content must be text or blocks"));
    }
    // Appending to an existing message leaves the message count alone, so the cache segments keep
    // their boundaries.
    return {};
  }
  messages->insert(messages->begin(), Json{{"role", "system"}, {"content", std::move(instruction)}});
  shift_cache_segments(request);
  return {};
}

// One required string member, `text`, whose description carries the instruction. The instruction
// may be empty, which leaves an empty description.
Json think_tool_schema(std::string instruction) {
  return Json{{"type", "object"},
              {"properties", Json{{"text", Json{{"type", "string"}, {"description", std::move(instruction)}}}}},
              {"required", Json::array({"text"})},
              {"additionalProperties", false}};
}

}  // namespace

void strip_reasoning_controls(Json& request) {
  if (!request.is_object()) return;
  for (const std::string_view name : kTopReasoningControls) erase_member(request, name);
  // Only `effort` is removed, because output_config can also hold the answer format, which is not
  // a reasoning control.
  if (Json* config = object_member_mut(request, "output_config")) erase_member(*config, "effort");
  for_each_extension_object(request, [](Json& extension) {
    if (Json* config = object_member_mut(extension, "output_config")) erase_member(*config, "effort");
    for (const std::string_view name : kTopReasoningControls) erase_member(extension, name);
    erase_member(extension, "thinkingConfig");
    if (Json* config = object_member_mut(extension, "generationConfig")) erase_member(*config, "thinkingConfig");
  });
}

Json tool_listing(const OutputContract& contract) {
  const Json* declared = json::array_member(contract.request, "tools");
  Json listing = Json::array();
  for (const auto& [name, tool] : contract.tools) {
    Json description;
    if (declared != nullptr) {
      // A declaration matches by its own name or by the name inside `function`. The first match
      // ends the search even if it has no description, so a later duplicate is not consulted.
      for (const Json& entry : *declared) {
        const Json* function = json::object_member(entry, "function");
        const std::string* own = json::text_member(entry, "name");
        const std::string* nested = function != nullptr ? json::text_member(*function, "name") : nullptr;
        if ((own == nullptr || *own != name) && (nested == nullptr || *nested != name)) continue;
        const Json& definition = function != nullptr && function->is_object() ? *function : entry;
        description = json::member_or_null(definition, "description");
        break;
      }
    }
    listing.push_back(Json{{"name", name}, {"parameters", tool.schema}, {"description", std::move(description)}});
  }
  return listing;
}

Json tool_calls_for_prompt(const Json& calls) {
  Json out = Json::array();
  if (!calls.is_array()) return out;
  for (const Json& call : calls) {
    // A call without argument text is read as "{}" and shows an empty object, whereas text that is
    // present but unreadable shows null. The text {"a":1} becomes an object with the number 1
    // under `a`.
    const Json& function = json::member_or_null(call, "function");
    const std::string* text = json::text_member(function, "arguments");
    // Client text: read under the request budget, like every other piece of the request.
    auto arguments = json::json_from_str_bounded(text != nullptr ? std::string_view(*text) : std::string_view("{}"),
                                                 json::REQUEST_JSON_BUDGET);
    out.push_back(Json{{"id", json::member_or_null(call, "id")},
                       {"name", json::member_or_null(function, "name")},
                       {"arguments", arguments ? std::move(*arguments) : Json()}});
  }
  return out;
}

std::expected<Json, GatewayError> take_request_for_shim(OutputContract& contract) {
  // An active contract keeps its request, since shim_request_for_attempt rewrites it again for a
  // repair.
  if (contract_is_active(contract)) return rewrite_request_for_shim(contract);
  Json request = std::move(contract.request);
  // A moved-from value is replaced by a definite null. The two steps that follow repeat what
  // rewrite_request_for_shim does before its return for inactive contracts, so both have to change
  // together.
  contract.request = Json();
  erase_member(request, "x-shim");
  if (contract.reasoning_unsupported) strip_reasoning_controls(request);
  return request;
}

std::expected<Json, GatewayError> rewrite_request_for_shim(const OutputContract& contract) {
  Json copy = contract.request;
  erase_member(copy, "x-shim");
  if (contract.reasoning_unsupported) strip_reasoning_controls(copy);
  if (!contract_is_active(contract)) return copy;

  strip_extension_shapes(copy);
  // Capture and prompted tools both need the answer inside an envelope that the native format does
  // not describe, so either one rules the native route out.
  const bool native_structured = contract.response && contract.structured_mode == StructuredMode::native &&
                                 !contract.reasoning_capture && !(contract.tools_emulated && !contract.tools.empty());
  if (native_structured) return copy;  // the provider's own structured output reads `response_format`

  erase_member(copy, "response_format");
  std::string instruction;
  if (tools_prompted(contract)) {
    erase_member(copy, "tools");
    erase_member(copy, "tool_choice");
    erase_member(copy, "parallel_tool_calls");
    // The prompt already includes the response schema, if there is one, which is why the
    // schema-only instruction is the alternative branch and not an addition.
    instruction = tool_prompt(contract);
    if (auto flattened = rewrite_tool_history(copy); !flattened) return std::unexpected(std::move(flattened.error()));
  } else if (contract.response && contract.structured_mode == StructuredMode::prompt) {
    instruction = "Return only a JSON value matching this schema, without markdown fences: ";
    json::append_json(instruction, contract.response->client_schema);
  }

  std::optional<Json> forced_schema;
  // The think tool comes first and absorbs whatever instruction was built. Without it, a tool is
  // forced only if neither capture nor prompted tools apply, because those keep their instruction
  // in the messages.
  if (contract.think_tool) {
    forced_schema = think_tool_schema(std::move(instruction));
    // A moved-from string need not be empty, and the test before place_instruction would put
    // leftovers into the messages.
    instruction.clear();
  } else if (!contract.reasoning_capture && contract.response &&
             contract.structured_mode == StructuredMode::forced_tool &&
             !(contract.tools_emulated && !contract.tools.empty())) {
    // The forced tool takes target_schema, while the prompt texts show the model client_schema.
    forced_schema = contract.response->target_schema;
  }
  if (forced_schema) {
    // The answer itself is the forced call; the instruction, if any, now lives in the tool's description.
    copy["tools"] = Json::array({Json{{"type", "function"},
                                      {"function", Json{{"name", contract.forced_tool_name},
                                                        {"description", kForcedToolDescription},
                                                        {"parameters", std::move(*forced_schema)}}}}});
    copy["tool_choice"] = Json{{"type", "function"}, {"function", Json{{"name", contract.forced_tool_name}}}};
    // Gemini's builder refuses the member; there the forced function is named in its tool configuration.
    if (contract.wire != model::WireFormat::google_generate_content) copy["parallel_tool_calls"] = false;
    // Done for every forced tool, whatever reasoning_unsupported says.
    strip_reasoning_controls(copy);
    instruction.clear();
  }

  // Empty when a tool is forced, and also when no prompt text was needed; the messages then stay
  // as they are.
  if (!instruction.empty()) {
    if (auto placed = place_instruction(copy, std::move(instruction)); !placed) {
      return std::unexpected(std::move(placed.error()));
    }
  }
  return copy;
}

std::expected<Json, GatewayError> shim_request_for_attempt(const OutputContract& contract,
                                                           const std::vector<std::string>& errors) {
  // Starts from the contract each time, so errors of an earlier attempt do not pile up in the
  // messages.
  auto request = rewrite_request_for_shim(contract);
  if (!request) return request;
  // Checked here as well, because the native and forced-tool routes can succeed without ever
  // looking at `messages`.
  const auto messages = request->is_object() ? request->find("messages") : request->end();
  if (!request->is_object() || messages == request->end() || !messages->is_array()) {
    return std::unexpected(shim_request_error("messages must be an array"));
  }
  std::string text(kShimRepairPrefix);
  // The errors "a" and "b" are appended as "a; b".
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i];
  }
  // Goes to the end, so cache segments, which count from the start, need no shift.
  messages->push_back(Json{{"role", "user"}, {"content", std::move(text)}});
  return request;
}

}  // namespace corvane::reasoning
