/*
 * Turns an upstream's completion back into the answer the client asked for, or returns texts
 * saying why it cannot. apply_output_contract walks the choices. For each one apply_to_choice
 * sorts out refusals and unfinished output, rebuild_choice_answer reads the JSON from the forced
 * call or from the message content, and structured_content or prompt_answer checks it. An accepted
 * answer gathers in a RebuiltMessage first and is written into the choice only when complete. The
 * contract is only read; the completion changes in place.
 */
#include "reasoning/shim_answer.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/pointer.hpp"
#include "json/text.hpp"
#include "json/write.hpp"
#include "model/reasoning.hpp"
#include "model/wire_identity.hpp"
#include "platform/uuid.hpp"
#include "streaming/toolcall/owned_calls.hpp"

namespace corvane::reasoning {

using Json = nlohmann::json;
using ShimErrors = std::vector<std::string>;

namespace {

constexpr std::size_t kShimSchemaErrorLimit = 8;
constexpr std::size_t kShimMaxPromptCalls = 128;

ShimErrors shim_error(std::string_view text) { return ShimErrors{std::string(text)}; }

Json* answer_member(Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Emulation with an empty tool map does not count: there is nothing to call, so it does not by
// itself make the answer a prompted object.
bool prompts_for_tools(const OutputContract& contract) { return contract.tools_emulated && !contract.tools.empty(); }

// Whatever the upstream reasoned on its own may stay only when no forced tool or prompt answer stood in its way.
bool keeps_upstream_reasoning(const OutputContract& contract) {
  const bool forced_structure =
      contract.response.has_value() && contract.structured_mode == StructuredMode::forced_tool;
  return !(forced_structure || prompts_for_tools(contract) || contract.think_tool || contract.reasoning_capture);
}

// The think tool takes precedence over everything else. Without it, a forced-tool schema is read
// from the call only when neither emulated tools nor captured reasoning need the {content,
// tool_calls, reasoning} object instead.
bool answers_through_forced_call(const OutputContract& contract) {
  if (contract.think_tool) return true;
  return contract.response.has_value() && contract.structured_mode == StructuredMode::forced_tool &&
         !prompts_for_tools(contract) && !contract.reasoning_capture;
}

std::optional<std::string_view> text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// What a choice's answer becomes once it is accepted.
struct RebuiltMessage {
  Json content;
  Json calls = Json::array();
  // Set only when reasoning is captured; it then takes the place of the upstream's own reasoning.
  std::optional<std::string> reasoning;
};

// Checks the answer against the client's schema, if there is one, and stores it as JSON text,
// since a message's content is a string: the object {"a":1} becomes the seven characters {"a":1}.
std::expected<void, ShimErrors> structured_content(const OutputContract& contract, Json answer, RebuiltMessage& out) {
  if (contract.response) {
    const ResponseContract& response = *contract.response;
    const bool strips = (contract.structured_mode == StructuredMode::native ||
                         contract.structured_mode == StructuredMode::forced_tool) &&
                        !prompts_for_tools(contract) && !contract.reasoning_capture && response.strict;
    // Must come before validation. The client schema rejects null for these properties, so
    // {"a":1,"b":null} with an optional string `b` passes only once it has become {"a":1}.
    if (strips) strip_optional_nulls(response.null_tree, answer);
    if (auto errors = validation_error_texts(response.validator, answer); !errors.empty()) {
      return std::unexpected(std::move(errors));
    }
  }
  out.content = json::to_json_string(answer);
  return {};
}

// The forced name of a tool choice: an object's function.name, else its own name.
std::optional<std::string> forced_tool_choice_name(const Json& choice) {
  if (const Json* nested = json::evaluate_json_pointer(choice, "/function/name"); nested && nested->is_string()) {
    return nested->get<std::string>();
  }
  if (const std::string* name = json::text_member(choice, "name")) return *name;
  return std::nullopt;
}

// Turns the model's {name, arguments} entries into regular tool calls with ids of the gateway's
// own. All or nothing: the first bad entry fails the whole list. Arguments are validated as JSON
// and then written as text, the form a function call carries them in.
std::expected<Json, ShimErrors> issue_prompted_calls(const OutputContract& contract, const Json& calls,
                                                     const std::optional<std::string>& forced_name,
                                                     const gateway::ReplayScope& scope) {
  Json issued = Json::array();
  if (calls.empty()) return issued;
  // One fresh UUID scopes all calls of this list, and the position tells them apart ("0", "1",
  // ...). Two calls with the same name and arguments therefore still have distinct identities.
  const auto uuid = platform::uuid_v4();
  if (!uuid) return std::unexpected(shim_error("invalid tool identity"));
  const std::string call_scope = uuid->hyphenated();
  streaming::toolcall::OwnedCallMap registry;
  std::size_t position = 0;
  for (const Json& call : calls) {
    const std::string* name = json::text_member(call, "name");
    if (name == nullptr) return std::unexpected(shim_error("tool name is required"));
    const auto tool = contract.tools.find(*name);
    if (tool == contract.tools.end()) return std::unexpected(shim_error("unknown tool name"));
    // With a forced tool every call must name it, not just the first.
    if (forced_name && *name != *forced_name) {
      return std::unexpected(shim_error("tool selection does not match the request"));
    }
    const Json* arguments = json::object_member(call, "arguments");
    if (arguments == nullptr) return std::unexpected(shim_error("tool arguments are required"));
    if (auto errors = validation_error_texts(tool->second.validator, *arguments); !errors.empty()) {
      return std::unexpected(std::move(errors));
    }
    model::WireToolId identity;
    identity.provider = scope.provider;
    identity.wire = scope.wire;
    identity.scope = call_scope;
    identity.part_id = std::to_string(position);
    auto id = streaming::toolcall::find_owned_call(registry, std::move(identity));
    if (!id) return std::unexpected(shim_error("invalid tool identity"));
    const auto known = registry.calls.find(*id);
    Json wire_ids = known != registry.calls.end() ? model::wire_tool_ids_to_json(known->second) : Json();
    issued.push_back(Json{{"id", *id},
                          {"type", "function"},
                          {"function", Json{{"name", *name}, {"arguments", json::to_json_string(*arguments)}}},
                          {"wire_ids", std::move(wire_ids)}});
    ++position;
  }
  return issued;
}

// The {content, tool_calls, reasoning} object the rewritten prompt asked for.
std::expected<void, ShimErrors> prompt_answer(const OutputContract& contract, Json answer,
                                              const gateway::ReplayScope& scope, RebuiltMessage& out) {
  if (!answer.is_object()) return std::unexpected(shim_error("expected an answer object"));
  // "reasoning" is tolerated even when it is not captured; its value is then ignored.
  for (const auto& [name, value] : answer.items()) {
    if (name != "content" && name != "tool_calls" && name != "reasoning") {
      return std::unexpected(shim_error("unexpected answer field"));
    }
  }
  if (contract.reasoning_capture) {
    const std::string* reasoning = json::text_member(answer, "reasoning");
    // Text of nothing but white space counts as missing. The trimmed form serves only this test;
    // the text is kept as the model wrote it.
    if (reasoning == nullptr || json::trim_unicode_space(*reasoning).empty()) {
      return std::unexpected(shim_error("missing brief explanation"));
    }
    out.reasoning = *reasoning;
  }
  // The array is required even when no tool is called; an empty one says so.
  const Json* calls = json::array_member(answer, "tool_calls");
  if (calls == nullptr) return std::unexpected(shim_error("tool_calls must be an array"));
  const Json& parallel = json::member_or_null(contract.request, "parallel_tool_calls");
  // The fixed limit holds whatever the request says, and only an explicit false for
  // parallel_tool_calls lowers it to one. With false, two calls fail; with the member absent, up
  // to 128 pass.
  if (calls->size() > kShimMaxPromptCalls || (parallel.is_boolean() && !parallel.get<bool>() && calls->size() > 1)) {
    return std::unexpected(shim_error("too many tool calls"));
  }

  static const Json kAutoChoice = "auto";
  const Json* choice = json::object_member(contract.request, "tool_choice");
  // A request without a tool choice is treated as "auto", which accepts an answer with or without
  // calls.
  if (choice == nullptr) choice = &kAutoChoice;
  const std::optional<std::string> forced_name = forced_tool_choice_name(*choice);
  // "none" forbids calls, while "required" or a named tool demands at least one. Whether the calls
  // use the named tool is checked per call in issue_prompted_calls.
  if ((*choice == "none" && !calls->empty()) || ((*choice == "required" || forced_name) && calls->empty())) {
    return std::unexpected(shim_error("tool selection does not match the request"));
  }
  auto issued = issue_prompted_calls(contract, *calls, forced_name, scope);
  if (!issued) return std::unexpected(std::move(issued.error()));

  // The member must be present even beside tool calls, where null is the way to say there is no
  // text.
  Json* content = answer_member(answer, "content");
  if (content == nullptr) return std::unexpected(shim_error("missing content"));
  // An answer that calls tools is not the final one, so its content is not held to the response
  // schema; it only has to be text or null.
  if (!issued->empty()) {
    if (!content->is_null() && !content->is_string()) {
      return std::unexpected(shim_error("tool-call content must be text or null"));
    }
    out.content = std::move(*content);
    out.calls = std::move(*issued);
    return {};
  }
  if (contract.response) return structured_content(contract, std::move(*content), out);
  if (!content->is_null() && !content->is_string()) return std::unexpected(shim_error("content must be text or null"));
  out.content = std::move(*content);
  return {};
}

// The answer a choice carries, by the road the rewritten request told the model to take; nothing when the choice
// passes through untouched.
std::expected<std::optional<RebuiltMessage>, ShimErrors> rebuild_choice_answer(const OutputContract& contract,
                                                                               const Json& message,
                                                                               const gateway::ReplayScope& scope) {
  RebuiltMessage out;
  const Json* calls = json::array_member(message, "tool_calls");
  if (answers_through_forced_call(contract)) {
    // Several calls would leave it open which one is the answer, so they are refused and none is
    // picked.
    if (calls == nullptr || calls->size() != 1) return std::unexpected(shim_error("return exactly one completed answer"));
    const Json& call = calls->front();
    const Json* name = json::evaluate_json_pointer(call, "/function/name");
    if (name == nullptr || !name->is_string() || name->get_ref<const std::string&>() != contract.forced_tool_name) {
      return std::unexpected(shim_error("return the requested answer format"));
    }
    auto arguments = parse_json_answer(text_of(json::evaluate_json_pointer(call, "/function/arguments")));
    if (!arguments) return std::unexpected(std::move(arguments.error()));
    // With captured reasoning the call's arguments are only an envelope: their "text" member is a
    // string that holds the answer object as JSON, so it is parsed a second time.
    if (contract.reasoning_capture) {
      auto inner = parse_json_answer(text_of(json::object_member(*arguments, "text")));
      if (!inner) return std::unexpected(std::move(inner.error()));
      if (auto done = prompt_answer(contract, std::move(*inner), scope, out); !done) {
        return std::unexpected(std::move(done.error()));
      }
      return out;
    }
    // Without a response schema the arguments themselves are the answer; with one, a wrapped
    // schema's "response" property is taken out first.
    std::optional<Json> value = contract.response ? unwrap_answer_value(*contract.response, *arguments)
                                                  : std::optional<Json>(std::move(*arguments));
    if (!value) return std::unexpected(shim_error("missing response value"));
    if (auto done = structured_content(contract, std::move(*value), out); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return out;
  }

  const bool prompted = prompts_for_tools(contract) || contract.reasoning_capture;
  // Here the calls are genuine ones for the client's own tools, made natively, so the choice keeps
  // its calls, content and finish reason.
  if (!prompted && calls != nullptr && !calls->empty()) return std::optional<RebuiltMessage>();

  auto parsed = parse_json_answer(text_of(json::object_member(message, "content")));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  Json answer = std::move(*parsed);
  // Only native mode unwraps on this road. The prompted object has its own layout, and in prompt
  // mode the content is validated as it stands.
  if (!prompted && contract.structured_mode == StructuredMode::native && contract.response) {
    auto value = unwrap_answer_value(*contract.response, answer);
    if (!value) return std::unexpected(shim_error("missing response value"));
    answer = std::move(*value);
  }
  auto done = prompted ? prompt_answer(contract, std::move(answer), scope, out)
                       : structured_content(contract, std::move(answer), out);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Removes the tool calls in every case: they are either the forced call, which the client never
// declared, or are replaced by the rebuilt ones.
void drop_upstream_extras(const OutputContract& contract, Json& message) {
  message.erase("tool_calls");
  if (!keeps_upstream_reasoning(contract)) message.erase("reasoning");
}

std::expected<void, ShimErrors> apply_to_choice(const OutputContract& contract, Json& choice,
                                                const gateway::ReplayScope& scope) {
  static const Json kNoMessage;
  Json* message = answer_member(choice, "message");
  const Json& finish = json::member_or_null(choice, "finish_reason");
  const Json& refusal = json::member_or_null(message != nullptr ? *message : kNoMessage, "refusal");
  // A filtered or refused choice is a finished outcome and not a contract failure, so it is
  // accepted without JSON. Its content and finish reason stay, and only the extras go.
  if (finish == "content_filter" || !refusal.is_null()) {
    if (message != nullptr && message->is_object()) drop_upstream_extras(contract, *message);
    return {};
  }
  // Another finish reason, such as "length", means the JSON may be cut off, so it is rejected
  // before any parsing.
  if (finish != "stop" && finish != "tool_calls") return std::unexpected(shim_error("incomplete output"));

  // Rebuilding reads the message without touching it, so a choice that fails here is still as the
  // upstream sent it. The result holds its own copies, which is why the calls can be erased below.
  auto rebuilt = rebuild_choice_answer(contract, message != nullptr ? *message : kNoMessage, scope);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  if (!rebuilt->has_value()) return {};
  RebuiltMessage& out = **rebuilt;

  if (message == nullptr || !message->is_object()) return std::unexpected(shim_error("missing message"));
  drop_upstream_extras(contract, *message);
  (*message)["content"] = std::move(out.content);
  if (out.reasoning) {
    const model::ReasoningBlock block = model::reasoning_block_from_text(*out.reasoning, gateway::stamp_origin(scope));
    (*message)["reasoning"] = Json::array({model::reasoning_block_to_json(block)});
  }
  // The finish reason is made to fit the rebuilt message: a forced call that ended in "tool_calls"
  // becomes "stop" once its arguments are the content, and a prompted answer with calls goes the
  // other way.
  if (!out.calls.empty()) {
    (*message)["tool_calls"] = std::move(out.calls);
    choice["finish_reason"] = "tool_calls";
  } else {
    choice["finish_reason"] = "stop";
  }
  return {};
}

}  // namespace

// Nothing means accepted, or that no contract is active; a list means rejected. The first failing
// choice ends the loop while earlier ones stay rewritten, so a completion that returned errors may
// be partly changed.
std::optional<ShimErrors> apply_output_contract(const OutputContract& contract, Json& completion,
                                                const gateway::ReplayScope& scope) {
  if (!contract_is_active(contract)) return std::nullopt;
  if (contract.check) {
    auto errors = contract.check(completion, scope);
    if (errors.empty()) return std::nullopt;
    return errors;
  }
  Json* choices = answer_member(completion, "choices");
  // An empty array fails as well, since it would otherwise pass with no answer checked.
  if (choices == nullptr || !choices->is_array() || choices->empty()) return shim_error("missing choices");
  for (Json& choice : *choices) {
    if (auto done = apply_to_choice(contract, choice, scope); !done) return std::move(done.error());
  }
  return std::nullopt;
}

// Absent text, text beyond the complexity budget and malformed JSON give three different errors,
// so a caller can tell them apart by their text.
std::expected<Json, ShimErrors> parse_json_answer(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(shim_error("missing JSON answer"));
  auto parsed = json::json_from_str_bounded(*text, json::UPSTREAM_JSON_BUDGET);
  if (parsed) return std::move(*parsed);
  if (parsed.error().exceeds_complexity_limit()) return std::unexpected(shim_error(kAnswerTooComplexText));
  return std::unexpected(shim_error("answer is not valid JSON"));
}

// Nothing is returned only when a wrapped answer lacks "response". A wrapped {"response":[1,2]}
// gives [1,2]; an unwrapped value comes back as a copy.
std::optional<Json> unwrap_answer_value(const ResponseContract& response, const Json& value) {
  if (!response.wrapped) return value;
  const Json* inner = json::object_member(value, "response");
  if (inner == nullptr) return std::nullopt;
  return *inner;
}

// Follows the tree and not the value: members the tree does not know stay as they are, and where
// the two differ in shape the walk stops without an error. Erasing is fine inside the loop because
// it iterates over the tree's members.
void strip_optional_nulls(const OptionalNullTree& tree, Json& value) {
  if (tree.kind == OptionalNullTree::Kind::Object && value.is_object()) {
    for (const auto& property : tree.members) {
      const auto it = value.find(property.name);
      if (it == value.end()) continue;
      if (property.drop_null && it->is_null()) {
        value.erase(it);
      } else {
        strip_optional_nulls(property.tree, *it);
      }
    }
  } else if (tree.kind == OptionalNullTree::Kind::Array && value.is_array() && !tree.item.empty()) {
    // The one item tree applies to every element. Null elements themselves stay, since removing
    // them would shift the others.
    for (Json& element : value) strip_optional_nulls(tree.item.front(), element);
  }
}

// An empty result means the value is valid. At most eight violations are asked for, and each text
// gives the place in the answer first, then the place in the schema.
ShimErrors validation_error_texts(const schema::SchemaValidator& validator, const Json& value) {
  ShimErrors texts;
  for (const auto& violation : validator.validate(value, kShimSchemaErrorLimit)) {
    texts.push_back(fmt::format("{}: failed schema constraint {}", violation.instance_location,
                                violation.schema_location));
  }
  return texts;
}

}  // namespace corvane::reasoning
