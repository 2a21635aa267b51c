#include "proxy/wire/responses/replay.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <unordered_map>
#include <utility>

#include "json/lookup.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/fields.hpp"
#include "reasoning/list_ops.hpp"
#include "reasoning/outbound.hpp"

namespace corvane::proxy::wire::responses {

namespace {

using nlohmann::json;
using corvane::json::object_member;
using corvane::json::text_member;

std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }
std::unexpected<std::string> store_failure(receipts::ReceiptError error) {
  return failure(receipts::receipt_error_text(error));
}

json::array_t* messages_array(json& canonical) {
  if (!canonical.is_object()) return nullptr;
  const auto found = canonical.find("messages");
  return found != canonical.end() && found->is_array() ? &found->get_ref<json::array_t&>() : nullptr;
}

bool is_array_member(const json& value, std::string_view name) {
  const json* member = object_member(value, name);
  return member != nullptr && member->is_array();
}

bool has_text(const json& value, std::string_view name, std::string_view expected) {
  const std::string* text = text_member(value, name);
  return text != nullptr && *text == expected;
}

// A block a client's reasoning item can stand for: one carrying something the upstream can check.
bool replayable_block(const json& block) {
  const json* payload = object_member(block, "payload");
  if (payload != nullptr) {
    const json* summary = object_member(*payload, "summary");
    if (summary != nullptr && summary->is_array() && !summary->empty()) return true;
  }
  return text_member(block, "data") != nullptr || text_member(block, "signature") != nullptr;
}

std::size_t reasoning_count(const json& message) {
  const json* reasoning = object_member(message, "reasoning");
  return reasoning != nullptr && reasoning->is_array() ? reasoning->size() : 0;
}

// One content value as parts: a text becomes a text part, an array gives its elements, anything else nothing.
void append_parts(json::array_t& parts, json&& content) {
  if (content.is_string()) {
    parts.push_back(json{{"type", "text"}, {"text", std::move(content)}});
  } else if (content.is_array()) {
    for (auto& part : content) parts.push_back(std::move(part));
  }
}

bool absent_or_null(const json& message, std::string_view name) {
  const json* member = object_member(message, name);
  return member == nullptr || member->is_null();
}

bool should_merge(const json& a, const json& b) {
  if (!has_text(a, "role", "assistant") || !has_text(b, "role", "assistant")) return false;
  return is_array_member(a, "reasoning") || is_array_member(a, "tool_calls") || is_array_member(b, "reasoning") ||
         is_array_member(b, "tool_calls");
}

// Folds `b` into `a`: reasoning and calls concatenated, contents joined; every other member of `b` goes.
void merge_into(json& a, json&& b) {
  for (const char* name : {"reasoning", "tool_calls"}) {
    json::array_t joined;
    if (auto it = a.find(name); it != a.end() && it->is_array()) joined = std::move(it->get_ref<json::array_t&>());
    if (auto it = b.find(name); it != b.end() && it->is_array())
      for (auto& element : *it) joined.push_back(std::move(element));
    if (!joined.empty()) a[name] = std::move(joined);
  }
  json b_content = nullptr;
  if (auto it = b.find("content"); it != b.end()) b_content = std::move(*it);
  if (absent_or_null(a, "content")) {
    a["content"] = std::move(b_content);
  } else if (!b_content.is_null()) {
    json::array_t parts;
    append_parts(parts, std::move(a["content"]));
    append_parts(parts, std::move(b_content));
    a["content"] = std::move(parts);
  }
}

void merge_assistant_turns(json::array_t& messages) {
  std::size_t kept = 0;
  for (std::size_t next = 0; next < messages.size(); ++next) {
    if (kept > 0 && should_merge(messages[kept - 1], messages[next])) {
      merge_into(messages[kept - 1], std::move(messages[next]));
      continue;
    }
    if (kept != next) messages[kept] = std::move(messages[next]);
    ++kept;
  }
  messages.resize(kept);
}

// Items of an assistant's output as the intake gives them: assistant turns and hosted-tool items.
bool output_item_message(const json& message) {
  return has_text(message, "role", "assistant") || object_member(message, "x-responses-item") != nullptr;
}

bool reasoning_only(const json& message) {
  return has_text(message, "role", "assistant") && is_array_member(message, "reasoning") &&
         absent_or_null(message, "content") && !is_array_member(message, "tool_calls");
}

bool answer_text(const json& message) {
  return has_text(message, "role", "assistant") && !absent_or_null(message, "content") &&
         !is_array_member(message, "reasoning");
}

// A Responses upstream takes a reasoning item only right before the item it led to. A streamed answer announces
// its message first, so the items that led up to it (the reasoning among them) follow it in the output a client
// hands back. Within one run of output items, a reasoning item that leads nowhere (another reasoning item or the
// end of the run comes next) led to the message before it: the message goes back right after it.
void restore_reasoning_followers(json::array_t& messages) {
  std::size_t i = 0;
  while (i < messages.size()) {
    if (!answer_text(messages[i])) {
      ++i;
      continue;
    }
    std::size_t moved_to = i;
    for (std::size_t r = i + 1; r < messages.size() && output_item_message(messages[r]); ++r) {
      if (!reasoning_only(messages[r])) continue;
      const bool leads_nowhere = r + 1 == messages.size() || !output_item_message(messages[r + 1]) ||
                                 reasoning_only(messages[r + 1]);
      if (!leads_nowhere) continue;
      const auto first = messages.begin() + static_cast<std::ptrdiff_t>(i);
      std::rotate(first, first + 1, messages.begin() + static_cast<std::ptrdiff_t>(r + 1));
      moved_to = r;
      break;
    }
    i = moved_to + 1;
  }
}

json provider_config_member(const json& canonical, std::string_view name) {
  const json* config = object_member(canonical, "provider_config");
  const json* member = config != nullptr ? object_member(*config, name) : nullptr;
  return member != nullptr ? *member : json(nullptr);
}

bool controls_carry_verbosity(const json& controls) {
  const json* text = object_member(controls, "text");
  return text != nullptr && text->is_object() && text->contains("verbosity");
}

// The rendered item and the forms a client may strip it to.
std::array<std::optional<json>, 4> reasoning_identities(const model::OutputItem& item) {
  std::array<std::optional<json>, 4> forms;
  forms[0] = model::output_item_to_json(item);
  forms[1] = *forms[0];
  forms[1]->erase("encrypted_content");
  const json* summary = object_member(*forms[0], "summary");
  if (summary == nullptr || !summary->is_array() || !summary->empty()) {
    forms[2] = *forms[0];
    (*forms[2])["summary"] = json::array();
    forms[3] = *forms[2];
    forms[3]->erase("encrypted_content");
  }
  return forms;
}

// The item without its null members, or nothing when it has none.
std::optional<json> without_null_members(const json& item) {
  if (!item.is_object()) return std::nullopt;
  std::optional<json> stripped;
  for (auto it = item.begin(); it != item.end(); ++it) {
    if (!it->is_null()) continue;
    if (!stripped) stripped = item;
    stripped->erase(it.key());
  }
  return stripped;
}

// Clients that hand an item back as their own type write every member of it, those the gateway never rendered as
// null: rendered items carry no null member, so the item is looked up without them first, and as sent only when
// that finds nothing.
receipts::ReceiptResult<std::optional<json>> load_reasoning_receipt(receipts::ReceiptStoreState& state,
                                                                   std::string_view scope, const json& item,
                                                                   receipts::ReplayReadBudget& budget) {
  const std::optional<json> stripped = without_null_members(item);
  if (!stripped) return receipts::load_receipt(state, scope, kResponsesReasoningKind, item, &budget);
  auto receipt = receipts::load_receipt(state, scope, kResponsesReasoningKind, *stripped, &budget);
  if (!receipt || *receipt) return receipt;
  return receipts::load_receipt(state, scope, kResponsesReasoningKind, item, &budget);
}

// What a canonical call keeps of the client's call item.
json responses_call_data(const json& item) {
  json data = json::object();
  const json* type = object_member(item, "type");
  const json* name = object_member(item, "name");
  data["type"] = type != nullptr ? *type : json(nullptr);
  data["name"] = name != nullptr ? *name : json(nullptr);
  if (const json* space = object_member(item, "namespace")) data["namespace"] = *space;
  return data;
}

}  // namespace

std::optional<CallItem> responses_call_item(const json& item) {
  const std::string* type = text_member(item, "type");
  if (type == nullptr || (*type != "function_call" && *type != "custom_tool_call")) return std::nullopt;
  const std::string* call_id = text_member(item, "call_id");
  if (call_id == nullptr) return std::nullopt;
  return CallItem{*call_id, &item};
}

void responses_reasoning_items(receipts::ReceiptBatch& receipts, const model::Response& answer,
                               const json& answer_message) {
  const json* blocks = object_member(answer_message, "reasoning");
  if (blocks == nullptr || !blocks->is_array()) return;
  auto next_block = blocks->begin();
  for (const auto& item : answer.output) {
    if (item.type != "reasoning") continue;
    while (next_block != blocks->end() && !replayable_block(*next_block)) ++next_block;
    if (next_block == blocks->end()) return;
    const json& block = *next_block++;
    // A form equal to an earlier one is given again: the store keeps one receipt.
    for (auto& identity : reasoning_identities(item)) {
      if (!identity) continue;
      receipts.push_back(receipts::ReceiptToIssue{std::string(kResponsesReasoningKind), std::move(*identity), block});
    }
  }
}

ReplayResult<> attach_responses_calls(json& canonical, const json& client_request, receipts::ReceiptStoreState& state,
                                      std::string_view scope, receipts::ReplayReadBudget& budget) {
  json::array_t* messages = messages_array(canonical);
  if (messages == nullptr) return failure(kMalformedMessages);

  std::unordered_map<std::string_view, const json*> calls;
  if (const json* input = object_member(client_request, "input"); input != nullptr && input->is_array()) {
    for (const auto& element : *input)
      if (auto call = responses_call_item(element)) calls.insert_or_assign(call->call_id, call->item);
  }

  for (auto& message : *messages) {
    if (!message.is_object()) return failure(kMalformedMessage);
    if (auto tool_calls = message.find("tool_calls"); tool_calls != message.end() && tool_calls->is_array()) {
      for (auto& call : *tool_calls) {
        const std::string* id = text_member(call, "id");
        if (id == nullptr) continue;
        const auto found = calls.find(*id);
        if (found == calls.end()) continue;
        call["x-responses-call"] = responses_call_data(*found->second);
      }
    }

    const auto replayed = message.find("x-responses-reasoning");
    if (replayed == message.end()) continue;
    const json identity = std::move(*replayed);
    message.erase(replayed);
    auto receipt = load_reasoning_receipt(state, scope, identity, budget);
    if (!receipt) return store_failure(receipt.error());
    if (!*receipt) {
      message["x-responses-reasoning-dropped"] = "unissued_or_expired";
    } else {
      json blocks = json::array();
      blocks.push_back(std::move(**receipt));
      message["reasoning"] = std::move(blocks);
    }
  }
  return {};
}

bool replay_depends_on_target(const json& canonical) {
  const json* messages = object_member(canonical, "messages");
  if (messages == nullptr || !messages->is_array()) return true;
  for (const json& message : *messages) {
    if (!message.is_object() || has_text(message, "role", "assistant") ||
        reasoning::may_hold_reasoning_fields(message) || object_member(message, "tool_calls") != nullptr) {
      return true;
    }
  }
  const json* config = object_member(canonical, "provider_config");
  const json* controls = config != nullptr ? object_member(*config, "x-responses-controls") : nullptr;
  return controls != nullptr && controls_carry_verbosity(*controls);
}

std::optional<json> untouched_replay_summary(const json& canonical) {
  const json* messages = object_member(canonical, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  for (const json& message : *messages) {
    if (!message.is_object() || message.contains("x-responses-reasoning-dropped")) return std::nullopt;
  }
  // What prepare_responses_replay says without a target when it has nothing to drop, filter or merge.
  // Each member is copied once, straight into the summary, in name order.
  json::object_t summary;
  const json* config = object_member(canonical, "provider_config");
  const json* controls = config != nullptr ? object_member(*config, "x-responses-controls") : nullptr;
  const json* loaded_tools = config != nullptr ? object_member(*config, "x-responses-loaded-tools") : nullptr;
  if (controls != nullptr && controls->is_object()) summary.emplace_hint(summary.end(), "x-responses-controls", *controls);
  if (loaded_tools != nullptr && loaded_tools->is_array()) {
    summary.emplace_hint(summary.end(), "x-responses-tools", *loaded_tools);
  }
  return json(std::move(summary));
}

ReplayResult<json> prepare_responses_replay(json& canonical, const std::optional<gateway::ReplayScope>& target) {
  const json loaded_tools = provider_config_member(canonical, "x-responses-loaded-tools");
  const json controls = provider_config_member(canonical, "x-responses-controls");

  json::array_t* list = messages_array(canonical);
  if (list == nullptr) return failure(kMalformedMessages);
  json::array_t& messages = *list;

  json dropped = json::array();
  for (auto& message : messages) {
    if (!message.is_object()) return failure(kMalformedMessage);
    if (auto marker = message.find("x-responses-reasoning-dropped"); marker != message.end()) {
      dropped.push_back(std::move(*marker));
      message.erase(marker);
    }
  }

  if (target) {
    for (auto& message : messages) {
      const std::size_t before = reasoning_count(message);
      reasoning::ReasoningBudget budget;
      // Reasoning too large to check is passed on as it is; the provider's own build refuses it.
      if (!reasoning::charge_message_reasoning(budget, message)) continue;
      reasoning::filter_message_reasoning(message, *target);
      reasoning::push_incompatible_target(dropped, before, reasoning_count(message));
    }
  }

  if (!target || target->wire != model::WireFormat::openai_responses) {
    // A turn left with nothing goes where the request is built, by the wire's own rule, which joins the user turns
    // around it where that wire needs it; the turns of one answer merge across it here.
    merge_assistant_turns(messages);
  } else {
    // The order of a run of items is read with the empty turns gone.
    reasoning::drop_empty_assistant_messages(canonical["messages"]);
    restore_reasoning_followers(messages);
  }

  json summary = json::object();
  if (target && controls_carry_verbosity(controls) &&
      (target->wire != model::WireFormat::openai_responses || target->provider == "xai"))
    summary["controls_dropped"] = json::array({"text.verbosity"});
  if (loaded_tools.is_array()) summary["x-responses-tools"] = loaded_tools;
  if (controls.is_object()) summary["x-responses-controls"] = controls;
  if (!dropped.empty()) summary["reasoning_dropped"] = std::move(dropped);
  return summary;
}

}  // namespace corvane::proxy::wire::responses
