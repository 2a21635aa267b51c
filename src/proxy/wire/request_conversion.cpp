#include "proxy/wire/request_conversion.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "json/lookup.hpp"
#include "json/tokenizer.hpp"
#include "json/write.hpp"
#include "model/content.hpp"
#include "proxy/wire/call_receipts.hpp"
#include "proxy/wire/converted_check.hpp"
#include "proxy/wire/expect_array.hpp"
#include "proxy/wire/gemini/request.hpp"
#include "proxy/wire/messages_request.hpp"
#include "proxy/wire/replay_limit.hpp"
#include "proxy/wire/responses/intake.hpp"
#include "proxy/wire/responses/replay.hpp"
#include "providers/request_prelude.hpp"

namespace corvane::proxy::wire {
namespace {

using corvane::json::member_or_null;
using corvane::json::object_member;
using Json = nlohmann::json;

using Converted = std::expected<Json, std::string>;
using Step = std::expected<void, std::string>;

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// Reasoning a client sends back is never trusted as sent: only a receipt gives it back.
constexpr std::array<std::string_view, 7> kReasoningMembers = {
    "reasoning",           "reasoning_content", "reasoning_details",   "thinking_blocks",
    "reasoning_signature", "redacted_reasoning_content", "reasoning_origin",
};

bool is_integer_one(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

Step check_chat_tools(const Json& request) {
  const Json* tools = object_member(request, "tools");
  if (tools == nullptr) return {};
  auto elements = expect_array(*tools, "tools");
  if (!elements) return std::unexpected(std::move(elements.error()));
  for (const Json& tool : *elements) {
    if (!is_text(object_member(tool, "type"), "function")) return refuse(kUnsupportedToolType);
  }
  return {};
}

// A refusal of the request's `tool_choice`, as an error object that names the member.
std::unexpected<std::string> refuse_tool_choice(std::string_view text) {
  Json error = Json::object();
  error["message"] = text;
  error["param"] = "tool_choice";
  error["type"] = "invalid_request_error";
  return std::unexpected(corvane::json::to_json_string(Json{{"error", std::move(error)}}));
}

// An `allowed_tools` choice must say how and among which functions: half-formed, a provider would read it as no
// choice at all, or as a choice of every function.
Step check_chat_tool_choice(const Json& request) {
  const Json* choice = object_member(request, "tool_choice");
  if (choice == nullptr || !is_text(object_member(*choice, "type"), "allowed_tools")) return {};
  const Json* allowed = object_member(*choice, "allowed_tools");
  if (allowed == nullptr || !allowed->is_object()) return refuse_tool_choice(kAllowedToolsNotObject);
  const Json* mode = object_member(*allowed, "mode");
  if (!is_text(mode, "auto") && !is_text(mode, "required")) return refuse_tool_choice(kAllowedToolsModeInvalid);
  const Json* tools = object_member(*allowed, "tools");
  if (tools == nullptr || !tools->is_array() || tools->empty()) return refuse_tool_choice(kAllowedToolsListInvalid);
  for (std::size_t at = 0; at < tools->size(); ++at) {
    if (providers::allowed_tool_name((*tools)[at]) == nullptr) {
      return refuse_tool_choice("tool_choice.allowed_tools.tools[" + std::to_string(at) + "] must name a function");
    }
  }
  return {};
}

// The identity the rendered message was filed under. A client that sends the blocks under `reasoning` instead of
// `reasoning_details` still finds it.
Json echoed_reasoning_identity(const Json& message) {
  Json identity = reasoning_receipt_identity(message);
  Json& reasoning = identity["reasoning"];
  if (object_member(message, "reasoning_details") == nullptr && reasoning.is_array()) {
    identity["reasoning_details"] = std::move(reasoning);
    identity["reasoning"] = nullptr;
  }
  return identity;
}

// Clients rebuild a turn without text with `content` "" or null, and receipts were filed under either: an empty
// content that finds nothing is tried once more in its other form.
Step restore_assistant_reasoning(const Json& message, Json& kept, const ReplayLookup& lookup) {
  Json identity = echoed_reasoning_identity(message);
  auto receipt = receipts::load_receipt(lookup.store, lookup.scope, kReasoningReceiptKind, identity, &lookup.budget);
  if (!receipt) return refuse(receipts::receipt_error_text(receipt.error()));
  Json& content = identity["content"];
  if (!*receipt && (content.is_null() || is_text(&content, ""))) {
    content = content.is_null() ? Json("") : Json();
    receipt = receipts::load_receipt(lookup.store, lookup.scope, kReasoningReceiptKind, identity, &lookup.budget);
    if (!receipt) return refuse(receipts::receipt_error_text(receipt.error()));
  }
  // What no receipt vouches for goes no further: a turn it leaves with nothing to say is left out where the request
  // is built, as every such turn is.
  if (*receipt) kept["reasoning"] = std::move(**receipt);
  return {};
}

Step verify_assistant_calls(Json& kept, const ReplayLookup& lookup) {
  auto it = kept.find("tool_calls");
  if (it == kept.end()) return {};
  auto calls = expect_array(*it, "tool_calls");
  if (!calls) return std::unexpected(std::move(calls.error()));
  Json verified = Json::array();
  verified.get_ref<Json::array_t&>().reserve(calls->size());
  for (const Json& call : *calls) {
    auto restored = verify_call_receipt(call, lookup.store, lookup.scope, lookup.budget);
    if (!restored) return std::unexpected(std::move(restored.error()));
    verified.push_back(std::move(*restored));
  }
  *it = std::move(verified);
  return {};
}

// The steps Chat Completions and Messages requests share; Messages adds its system message, its block-wise
// messages and its provider_config rewrites. A request given as `Json&` is taken apart: its messages (and for Chat
// Completions its provider members, which the Messages rewrites still read) move into the canonical request
// instead of being copied.
template <class Request>
Converted chat_or_messages_to_canonical(Request& request, NativeWire wire, const ReplayLookup& lookup) {
  static_assert(std::is_same_v<std::remove_const_t<Request>, Json>);
  const bool messages_wire = wire == NativeWire::Messages;
  const bool take_apart = !std::is_const_v<Request> && !messages_wire;
  if (!request.is_object()) return refuse("request must be an object");
  const Json* model = object_member(request, "model");
  if (model == nullptr || !model->is_string() || model->get_ref<const std::string&>().empty()) {
    return refuse(kModelRequired);
  }
  if (const Json* n = object_member(request, "n"); n != nullptr && !is_integer_one(*n)) return refuse(kUnsupportedN);
  if (auto tools = messages_wire ? check_messages_tools(request) : check_chat_tools(request); !tools) {
    return std::unexpected(std::move(tools.error()));
  }
  if (!messages_wire) {
    if (auto choice = check_chat_tool_choice(request); !choice) return std::unexpected(std::move(choice.error()));
  }
  ConvertedMessages converted;
  if (messages_wire) {
    if (auto system = append_messages_system(request, converted); !system) return std::unexpected(std::move(system.error()));
  }
  auto messages = expect_array(object_member(request, "messages"), "messages");
  if (!messages) return std::unexpected(std::move(messages.error()));

  converted.messages.get_ref<Json::array_t&>().reserve(converted.messages.size() + messages->size());
  converted.client_to_canonical.reserve(messages->size());
  constexpr bool moves_messages = !std::is_const_v<Request>;
  if constexpr (moves_messages) {
    for (Json& message : request["messages"].template get_ref<Json::array_t&>()) {
      auto done = messages_wire ? convert_messages_message(std::move(message), lookup, converted)
                                : convert_chat_message(std::move(message), lookup, converted);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }
  if (!moves_messages) {
    for (const Json& message : *messages) {
      auto done = messages_wire ? convert_messages_message(message, lookup, converted)
                                : convert_chat_message(message, lookup, converted);
      if (!done) return std::unexpected(std::move(done.error()));
    }
  }

  Json provider_config = Json::object();
  using Members = std::conditional_t<std::is_const_v<Request>, const Json::object_t, Json::object_t>;
  for (auto& [name, value] : request.template get_ref<Members&>()) {
    if (!request_key_kept(name)) continue;
    // "fallback" is read once more below.
    if (take_apart && name != "fallback") {
      provider_config[name] = std::move(value);
    } else {
      provider_config[name] = std::as_const(value);
    }
  }
  // Stop sequences are a text or a list; null says there are none.
  const std::string_view stop_member = messages_wire ? "stop_sequences" : "stop";
  if (const auto stop = provider_config.find(stop_member); stop != provider_config.end()) {
    if (stop->is_null()) {
      provider_config.erase(stop);
    } else if (!stop->is_string() && !stop->is_array()) {
      return refuse(messages_wire ? kStopSequencesNotTexts : kStopNotTexts);
    }
  }
  if (auto remapped = remap_cache_boundaries(provider_config, converted); !remapped) {
    return std::unexpected(std::move(remapped.error()));
  }
  if (messages_wire) {
    if (auto rewritten = rewrite_messages_config(request, provider_config); !rewritten) {
      return std::unexpected(std::move(rewritten.error()));
    }
  }

  Json canonical = Json::object();
  canonical["model"] = *model;
  canonical["messages"] = std::move(converted.messages);
  const Json* stream = object_member(request, "stream");
  canonical["stream"] = stream != nullptr && stream->is_boolean() && stream->get<bool>();
  canonical["fallback"] = member_or_null(request, "fallback");
  canonical["provider_config"] = std::move(provider_config);
  return replay_metadata_within_limit(std::move(canonical), lookup.budget);
}

Converted responses_to_canonical(const Json& request, const ReplayLookup& lookup) {
  auto chat = responses::responses_request_to_canonical(request);
  if (!chat) return std::unexpected(std::move(chat.error()));
  auto canonical = chat_or_messages_to_canonical(*chat, NativeWire::Chat, lookup);  // its own copy: taken apart
  if (!canonical) return canonical;
  if (auto attached = responses::attach_responses_calls(*canonical, request, lookup.store, lookup.scope,
                                                        lookup.budget);
      !attached) {
    return std::unexpected(std::move(attached.error()));
  }
  return replay_metadata_within_limit(std::move(*canonical), lookup.budget);
}

// The usual Responses request (a model, a text input, and at most instructions, `stream` and `store` false) as
// responses_to_canonical converts it, built at once with its texts moved out of `request`: nothing for any other
// request, which takes the general conversion (a refusal included).
std::optional<Json> plain_responses_canonical(Json& request) {
  if (!request.is_object()) return std::nullopt;
  Json* model = nullptr;
  Json* input = nullptr;
  Json* instructions = nullptr;
  bool stream = false;
  for (auto& [name, value] : request.get_ref<Json::object_t&>()) {
    if (name == "model") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
      model = &value;
    } else if (name == "input") {
      if (!value.is_string()) return std::nullopt;
      input = &value;
    } else if (name == "instructions") {
      if (!value.is_string()) return std::nullopt;
      instructions = &value;
    } else if (name == "stream") {
      if (!value.is_boolean()) return std::nullopt;
      stream = value.get<bool>();
    } else if (name == "store") {
      if (!value.is_boolean() || value.get<bool>()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (model == nullptr || input == nullptr) return std::nullopt;
  const auto text_message = [](std::string_view role, Json& content) {
    Json::object_t message;
    message.emplace_hint(message.end(), "content", std::move(content));
    message.emplace_hint(message.end(), "role", role);
    return Json(std::move(message));
  };
  Json::array_t messages;
  messages.reserve(instructions != nullptr ? 2 : 1);
  if (instructions != nullptr) messages.push_back(text_message("system", *instructions));
  messages.push_back(text_message("user", *input));
  Json::object_t config;
  config.emplace_hint(config.end(), "x-responses-controls", Json::object());
  // Members in name order, each placed at the end.
  Json::object_t canonical;
  canonical.emplace_hint(canonical.end(), "fallback", nullptr);
  canonical.emplace_hint(canonical.end(), "messages", std::move(messages));
  canonical.emplace_hint(canonical.end(), "model", std::move(*model));
  canonical.emplace_hint(canonical.end(), "provider_config", std::move(config));
  canonical.emplace_hint(canonical.end(), "stream", stream);
  return Json(std::move(canonical));
}

// The most user turns an `input` list may hold for the text reader; longer lists go the general way.
constexpr std::size_t kPlainInputTurns = 4;

// The members of the usual Responses request, as the text reader finds them.
struct PlainMembers {
  std::optional<std::string_view> model;
  std::optional<std::string_view> input;
  // An `input` given as a short list of user turns of plain text instead.
  std::array<std::string_view, kPlainInputTurns> turns;
  std::size_t turn_count = 0;
  std::optional<std::string_view> instructions;
  bool stream = false;
  bool stream_seen = false;
  bool store_seen = false;
  // The sampling members, as the canonical request's provider_config names them, in name order.
  std::optional<Json> max_tokens;
  std::optional<Json> temperature;
  std::optional<Json> top_p;
};

// One string member into `slot`, decoded into its own `scratch`; false when it is no string or was given before.
bool read_plain_text(corvane::json::Tokenizer& tok, std::optional<std::string_view>& slot, std::string& scratch) {
  std::string_view text;
  if (slot || tok.peek() != corvane::json::ValueStart::string || !tok.read_string(text, scratch)) return false;
  slot = text;
  return true;
}

// An `input` list of one to kPlainInputTurns user turns, each exactly a "user" role and a text content, each
// text decoded into its own `scratch`; false for anything else, or when `input` was given before.
bool read_plain_turns(corvane::json::Tokenizer& tok, PlainMembers& m,
                      std::span<std::string, kPlainInputTurns> scratch, std::string& name_scratch) {
  if (m.input || m.turn_count != 0 || !tok.begin_array()) return false;
  for (;;) {
    const corvane::json::Step step = tok.next_element();
    if (step == corvane::json::Step::error) return false;
    if (step == corvane::json::Step::end) break;
    if (m.turn_count == kPlainInputTurns || tok.peek() != corvane::json::ValueStart::object || !tok.begin_object()) {
      return false;
    }
    std::optional<std::string_view> role;
    std::optional<std::string_view> content;
    std::string role_scratch;
    for (;;) {
      std::string_view name;
      const corvane::json::Step member = tok.next_member(name, name_scratch);
      if (member == corvane::json::Step::error) return false;
      if (member == corvane::json::Step::end) break;
      const bool read = name == "role"      ? read_plain_text(tok, role, role_scratch)
                        : name == "content" ? read_plain_text(tok, content, scratch[m.turn_count])
                                            : false;
      if (!read) return false;
    }
    if (role != "user" || !content) return false;
    m.turns[m.turn_count++] = *content;
  }
  return m.turn_count != 0;
}

// One boolean member; false when it is no boolean or was given before.
bool read_plain_flag(corvane::json::Tokenizer& tok, bool& seen, bool& value) {
  if (seen || tok.peek() != corvane::json::ValueStart::boolean || !tok.read_bool(value)) return false;
  seen = true;
  return true;
}

// One number member into `slot`, kept only when `accepted` (as the general conversion accepts it); false when it is
// refused, no number, or was given before.
template <class Accepted>
bool read_plain_number(corvane::json::Tokenizer& tok, std::optional<Json>& slot, Accepted accepted) {
  corvane::json::Number number;
  if (slot || tok.peek() != corvane::json::ValueStart::number || !tok.read_number(number)) return false;
  Json value = corvane::json::json_number_value(number);
  if (!accepted(value)) return false;
  slot = std::move(value);
  return true;
}

// An integer of at least 1.
bool token_limit(const Json& value) { return value.is_number_unsigned() && value.get<std::uint64_t>() != 0; }

// A number within [0, `highest`].
auto number_up_to(double highest) {
  return [highest](const Json& value) {
    const double given = value.get<double>();
    return given >= 0.0 && given <= highest;
  };
}

// The members of `body` when it is the usual request, read as the general reader reads them; nothing for anything
// else (a name given twice included: the general reader keeps the last).
std::optional<PlainMembers> plain_members(std::string_view body, std::array<std::string, 4 + kPlainInputTurns>& scratch) {
  corvane::json::Tokenizer tok(body);
  if (tok.peek() != corvane::json::ValueStart::object || !tok.begin_object()) return std::nullopt;
  PlainMembers m;
  for (;;) {
    std::string_view name;
    const corvane::json::Step step = tok.next_member(name, scratch[3]);
    if (step == corvane::json::Step::error) return std::nullopt;
    if (step == corvane::json::Step::end) break;
    bool read = false;
    if (name == "model") {
      read = read_plain_text(tok, m.model, scratch[0]);
    } else if (name == "input") {
      read = tok.peek() == corvane::json::ValueStart::array
                 ? read_plain_turns(tok, m, std::span(scratch).subspan<4, kPlainInputTurns>(), scratch[3])
                 : m.turn_count == 0 && read_plain_text(tok, m.input, scratch[1]);
    } else if (name == "instructions") {
      read = read_plain_text(tok, m.instructions, scratch[2]);
    } else if (name == "stream") {
      read = read_plain_flag(tok, m.stream_seen, m.stream);
    } else if (name == "store") {
      bool store = true;
      read = read_plain_flag(tok, m.store_seen, store) && !store;
    } else if (name == "max_output_tokens") {
      read = read_plain_number(tok, m.max_tokens, token_limit);
    } else if (name == "temperature") {
      read = read_plain_number(tok, m.temperature, number_up_to(2.0));
    } else if (name == "top_p") {
      read = read_plain_number(tok, m.top_p, number_up_to(1.0));
    }
    if (!read) return std::nullopt;
  }
  if (!tok.finish() || !m.model || m.model->empty() || (!m.input && m.turn_count == 0)) return std::nullopt;
  return m;
}

}  // namespace

std::optional<PlainResponsesText> plain_responses_text(std::string_view body, const PlainResponsesLimits& limits) {
  // Far from every limit, or left to the general conversion: a value's strings hold at most about twice their
  // text, and the request and its canonical form have a handful of nodes (thirty at most), three levels deep.
  constexpr std::size_t kFixedCharge = 4096;
  constexpr std::size_t kMostNodes = 64;  // twice the most there can be, with every input turn
  const std::size_t charge = 2 * body.size() + kFixedCharge;
  if (body.size() > limits.converted_bytes || charge > limits.body.max_bytes || limits.body.max_nodes < kMostNodes ||
      limits.body.max_depth < 3 || charge > limits.replay.max_replay_json_bytes ||
      limits.replay.max_replay_json_nodes < kMostNodes) {
    return std::nullopt;
  }
  std::array<std::string, 4 + kPlainInputTurns> scratch;
  const std::optional<PlainMembers> m = plain_members(body, scratch);
  if (!m) return std::nullopt;

  using namespace std::string_view_literals;
  PlainResponsesText out;
  std::string& text = out.canonical;
  text.reserve(body.size() + 160);
  // Members in name order, as the value's map writes them.
  text += R"({"fallback":null,"messages":[)"sv;
  if (m->instructions) {
    text += R"({"content":)"sv;
    corvane::json::append_json_string(text, *m->instructions);
    text += R"(,"role":"system"},)"sv;
  }
  if (m->input) {
    text += R"({"content":)"sv;
    corvane::json::append_json_string(text, *m->input);
    text += R"(,"role":"user"})"sv;
  }
  for (std::size_t i = 0; i < m->turn_count; ++i) {
    text += i == 0 ? R"({"content":)"sv : R"(,{"content":)"sv;
    corvane::json::append_json_string(text, m->turns[i]);
    text += R"(,"role":"user"})"sv;
  }
  text += R"(],"model":)"sv;
  corvane::json::append_json_string(text, *m->model);
  text += R"(,"provider_config":{)"sv;
  for (const auto& [name, value] : {std::pair{R"("max_tokens":)"sv, &m->max_tokens},
                                    std::pair{R"("temperature":)"sv, &m->temperature},
                                    std::pair{R"("top_p":)"sv, &m->top_p}}) {
    if (!*value) continue;
    text += name;
    corvane::json::append_json(text, **value);
    text += ',';
  }
  text += R"("x-responses-controls":{}},"stream":)"sv;
  text += m->stream ? "true}"sv : "false}"sv;
  if (text.size() > limits.converted_bytes) return std::nullopt;

  out.model = std::string(*m->model);
  Json::object_t replay;
  replay.emplace_hint(replay.end(), "x-responses-controls", Json::object());
  out.replay = Json(std::move(replay));
  return out;
}

bool is_reasoning_member(std::string_view name) {
  for (std::string_view member : kReasoningMembers) {
    if (name == member) return true;
  }
  return false;
}

bool is_gateway_member(std::string_view name) { return name.starts_with("_corvane_"); }

bool request_key_kept(std::string_view name) {
  return name != "n" && name != "model" && name != "system" && name != "stream" && name != "messages";
}

namespace {

// The content a client wrote, read once: a fault names the member in the client's terms, and the gateway's own marks
// on its parts are removed. A user, system or developer turn must say something. An assistant's refusal (the
// `refusal` member the service answers with) becomes the turn's refusal part, after its other content.
Step read_chat_content(Json& kept, Json* content, std::size_t index, std::string_view role) {
  const bool assistant = role == "assistant";
  const Json* refusal = nullptr;
  if (assistant) {
    // A message has few members: one walk finds both.
    for (auto& [name, value] : kept.get_ref<Json::object_t&>()) {
      if (corvane::json::name_is(name, "content")) content = &value;
      if (corvane::json::name_is(name, "refusal")) refusal = &value;
    }
  }
  const model::ContentNeed need = model::content_need(role, model::ContentNeed::any);
  if (content == nullptr ? need == model::ContentNeed::nonempty : !content->is_string()) {
    static const Json kAbsent;
    auto fault = content != nullptr ? model::take_client_content(*content, need) : model::content_fault(kAbsent, need);
    if (fault) return refuse("messages[" + std::to_string(index) + "].content" + *fault);
  }
  if (refusal == nullptr) return {};
  if (!refusal->is_string() && !refusal->is_null()) {
    return refuse("messages[" + std::to_string(index) + "].refusal must be a string or null");
  }
  model::take_refusal_member(kept);
  return {};
}

}  // namespace

Step convert_chat_message(Json&& message, const ReplayLookup& lookup, ConvertedMessages& out) {
  const Json* role = object_member(message, "role");
  if (role == nullptr || !role->is_string()) return refuse("message role is required");
  // An assistant message is looked up as it was sent.
  if (role->get_ref<const std::string&>() == "assistant") return convert_chat_message(std::as_const(message), lookup, out);
  Json kept = std::move(message);
  auto& members = kept.get_ref<Json::object_t&>();
  Json* content = nullptr;
  const std::string* role_name = nullptr;
  for (auto it = members.begin(); it != members.end();) {
    if (corvane::json::name_is(it->first, "content")) content = &it->second;
    if (corvane::json::name_is(it->first, "role")) role_name = &it->second.get_ref<const std::string&>();
    it = is_reasoning_member(it->first) || is_gateway_member(it->first) ? members.erase(it) : std::next(it);
  }
  if (auto read = read_chat_content(kept, content, out.client_to_canonical.size(), *role_name); !read) return read;
  out.client_to_canonical.push_back(out.messages.size());
  out.messages.push_back(std::move(kept));
  return {};
}

Step convert_chat_message(const Json& message, const ReplayLookup& lookup, ConvertedMessages& out) {
  const Json* role = object_member(message, "role");
  if (role == nullptr || !role->is_string()) return refuse("message role is required");
  Json kept = Json::object();
  auto& members = kept.get_ref<Json::object_t&>();
  Json* content = nullptr;
  // The members come in order: each goes in at the end, and the content is noted on the way.
  for (const auto& [name, value] : message.get_ref<const Json::object_t&>()) {
    if (is_reasoning_member(name) || is_gateway_member(name)) continue;
    Json& copied = members.emplace_hint(members.end(), name, value)->second;
    if (corvane::json::name_is(name, "content")) content = &copied;
  }
  const std::string& role_name = role->get_ref<const std::string&>();
  const bool assistant = role_name == "assistant";
  if (auto read = read_chat_content(kept, assistant ? nullptr : content, out.client_to_canonical.size(), role_name);
      !read) {
    return read;
  }
  if (assistant) {
    if (auto reasoning = restore_assistant_reasoning(message, kept, lookup); !reasoning) return reasoning;
    if (auto calls = verify_assistant_calls(kept, lookup); !calls) return calls;
  }
  out.client_to_canonical.push_back(out.messages.size());
  out.messages.push_back(std::move(kept));
  return {};
}

Step remap_cache_boundaries(Json& provider_config, const ConvertedMessages& converted) {
  if (!provider_config.is_object()) return {};
  auto it = provider_config.find("x-cache");
  if (it == provider_config.end() || !it->is_object()) return {};
  auto segments = it->find("segments");
  if (segments == it->end() || !segments->is_array()) return {};
  const std::size_t client_count = converted.client_to_canonical.size();
  for (Json& segment : *segments) {
    if (!segment.is_object()) return refuse(kCacheBoundaryInvalid);
    auto boundary = segment.find("upto_message");
    if (boundary == segment.end()) return refuse(kCacheBoundaryInvalid);
    std::uint64_t index = 0;
    if (boundary->is_number_unsigned()) {
      index = boundary->get<std::uint64_t>();
    } else if (boundary->is_number_integer() && boundary->get<std::int64_t>() >= 0) {
      index = static_cast<std::uint64_t>(boundary->get<std::int64_t>());
    } else {
      return refuse(kCacheBoundaryInvalid);
    }
    if (index >= client_count || !converted.client_to_canonical[index]) return refuse(kCacheBoundaryInvalid);
    *boundary = static_cast<std::uint64_t>(*converted.client_to_canonical[index]);
  }
  return {};
}

namespace {

Converted gemini_to_canonical(const Json& request, const ReplayLookup& lookup) {
  auto canonical = gemini::gemini_request_to_canonical(request, lookup.store, lookup.scope, lookup.budget);
  if (!canonical) return canonical;
  return replay_metadata_within_limit(std::move(*canonical), lookup.budget);
}

}  // namespace

namespace {

// Only what an earlier answer may have carried is looked up: a Gemini thought or function call, whatever the role.
// Anything the check does not know counts as "may read".
bool gemini_may_read(const Json& request) {
  const Json* contents = object_member(request, "contents");
  if (contents == nullptr) return false;
  if (!contents->is_array()) return true;
  for (const Json& content : *contents) {
    const Json* role = object_member(content, "role");
    if (role != nullptr && !is_text(role, "user")) return true;
    const Json* parts = object_member(content, "parts");
    if (parts == nullptr || !parts->is_array()) return true;
    for (const Json& part : *parts) {
      if (!part.is_object() || part.contains("thought") || part.contains("functionCall")) return true;
    }
  }
  return false;
}

// Items that become user, system, developer or tool messages read nothing; every other item (assistant messages,
// calls, reasoning, hosted tool items) may.
bool responses_may_read(const Json& request) {
  const Json* input = object_member(request, "input");
  if (input == nullptr || input->is_string()) return false;
  if (!input->is_array()) return true;
  for (const Json& item : *input) {
    if (!item.is_object()) return true;
    const Json* type = object_member(item, "type");
    if (type == nullptr || is_text(type, "message")) {
      const Json* role = object_member(item, "role");
      if (!is_text(role, "user") && !is_text(role, "system") && !is_text(role, "developer")) return true;
    } else if (!is_text(type, "function_call_output") && !is_text(type, "custom_tool_call_output") &&
               !is_text(type, "additional_tools")) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// A Messages assistant turn reads only for its tool calls and reasoning (tool_use, thinking and redacted_thinking
// blocks, by the one kind rule): text given as a string, or blocks of other kinds, read nothing.
bool messages_assistant_may_read(const Json& message) {
  const Json* content = object_member(message, "content");
  if (content != nullptr && content->is_string()) return false;
  if (content == nullptr || !content->is_array()) return true;
  for (const Json& block : *content) {
    const Json* type = block.is_object() ? object_member(block, "type") : nullptr;
    if (type == nullptr || !type->is_string()) return true;
    const model::PartKind kind = model::type_kind(type->get_ref<const std::string&>());
    if (kind == model::PartKind::tool_call || kind == model::PartKind::reasoning) return true;
  }
  return false;
}

}  // namespace

bool conversion_may_read_receipts(const Json& request, NativeWire wire) {
  if (wire == NativeWire::Gemini) return gemini_may_read(request);
  if (wire == NativeWire::Responses) return responses_may_read(request);
  const Json* messages = object_member(request, "messages");
  if (messages == nullptr || !messages->is_array()) return false;
  for (const Json& message : *messages) {
    if (!is_text(object_member(message, "role"), "assistant")) continue;
    // A Chat Completions assistant turn is always looked up: its text finds the reasoning it was answered with.
    if (wire != NativeWire::Messages || messages_assistant_may_read(message)) return true;
  }
  return false;
}

Converted native_to_canonical(Json&& request, NativeWire wire, const ReplayLookup& lookup) {
  if (wire == NativeWire::Messages) {
    if (std::optional<Json> plain = plain_messages_canonical(request)) {
      return replay_metadata_within_limit(std::move(*plain), lookup.budget);
    }
  }
  if (wire == NativeWire::Chat || wire == NativeWire::Messages) {
    return chat_or_messages_to_canonical(request, wire, lookup);
  }
  if (wire == NativeWire::Responses) {
    if (std::optional<Json> plain = plain_responses_canonical(request)) {
      return replay_metadata_within_limit(std::move(*plain), lookup.budget);
    }
  }
  return native_to_canonical(std::as_const(request), wire, lookup);
}

Converted native_to_canonical(const Json& request, NativeWire wire, const ReplayLookup& lookup) {
  switch (wire) {
    case NativeWire::Chat:
    case NativeWire::Messages: return chat_or_messages_to_canonical(request, wire, lookup);
    case NativeWire::Responses: return responses_to_canonical(request, lookup);
    case NativeWire::Gemini: return gemini_to_canonical(request, lookup);
  }
  return refuse(kDialectNotServed);
}

}  // namespace corvane::proxy::wire
