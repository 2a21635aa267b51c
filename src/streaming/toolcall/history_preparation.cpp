#include "streaming/toolcall/history_preparation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "json/lookup.hpp"
#include "json/write.hpp"
#include "model/wire_identity.hpp"
#include "platform/uuid.hpp"
#include "streaming/call_order.hpp"
#include "streaming/toolcall/call_identity.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "streaming/toolcall/responses_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using gateway::GatewayError;
using json::object_member;
using json::text_member;
using model::WireFormat;
using Json = nlohmann::json;

constexpr std::string_view kGoogleSignatureField = "extra_content.google.thought_signature";
constexpr std::string_view kCallOrder = "_corvane_call_order";

// What a tool result needs to know about the call it answers.
struct AnsweredCall {
  model::WireToolId target;  // the identity the target upstream knows the call by
  std::string target_id;     // the id the call goes out under
  std::string name;
  std::uint64_t order = 0;
};

bool role_is(const Json& message, std::string_view role) {
  const std::string* text = text_member(message, "role");
  return text != nullptr && *text == role;
}

Json wire_id_value(const model::WireToolId& identity) { return identity.id ? Json(*identity.id) : Json(nullptr); }

// Gemini 3 and later refuse a turn's first call replayed without the signature it was issued with.
bool needs_gemini_signature(const gateway::ReplayScope& target) {
  return target.wire == WireFormat::google_generate_content && !target.model.starts_with("gemini-2");
}

// The member `name` of an object, created as an empty object when absent; nothing when it is there but no object.
Json* object_slot(Json& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end()) it = object.emplace(std::string(name), Json::object()).first;
  return it->is_object() ? &*it : nullptr;
}

// A chat upstream that fronts Gemini carries the signature under extra_content.google.
std::expected<void, GatewayError> move_signature_to_extra_content(Json& call) {
  const auto signature = call.find("thought_signature");
  if (signature == call.end()) return {};
  Json value = std::move(*signature);
  call.erase(signature);
  Json* extra = object_slot(call, "extra_content");
  Json* google = extra != nullptr ? object_slot(*extra, "google") : nullptr;
  if (google == nullptr) return std::unexpected(tool_history_error("signature container must be an object"));
  (*google)["thought_signature"] = std::move(value);
  return {};
}

// Dialects without an error flag on tool results see the error in the content instead.
void mark_error_content(Json& message) {
  static constexpr std::string_view kPrefix = "Tool error: ";
  const auto content = message.find("content");
  if (content != message.end() && content->is_string()) {
    content->get_ref<std::string&>().insert(0, kPrefix);
  } else if (content != message.end() && content->is_array()) {
    auto& parts = content->get_ref<Json::array_t&>();
    parts.insert(parts.begin(), Json{{"type", "text"}, {"text", "Tool error:"}});
  } else {
    std::string text(kPrefix);
    if (content == message.end()) {
      text += "null";
    } else {
      json::append_json(text, *content);
    }
    message["content"] = std::move(text);
  }
}

class Preparation {
 public:
  explicit Preparation(const gateway::ReplayScope& target) : target_(target) {}

  std::expected<void, GatewayError> run(Json::array_t& messages) {
    std::optional<std::size_t> last_user;
    for (std::size_t i = messages.size(); i-- > 0 && !last_user;) {
      if (role_is(messages[i], "user")) last_user = i;
    }
    for (std::size_t k = 0; k < messages.size(); ++k) {
      Json& message = messages[k];
      if (!message.is_object()) continue;
      // The role is read once for both tests.
      const std::string* role = text_member(message, "role");
      if (role != nullptr && *role == "assistant") {
        Json* calls = json::object_member(message, "tool_calls");
        if (calls == nullptr || !calls->is_array()) continue;
        const bool after_last_user = !last_user || k > *last_user;
        auto& list = calls->get_ref<Json::array_t&>();
        for (std::size_t j = 0; j < list.size(); ++j) {
          if (auto ok = prepare_call(list[j], k, j, j == 0 && after_last_user); !ok) return ok;
        }
      } else if (role != nullptr && *role == "tool") {
        if (auto ok = prepare_result(message); !ok) return ok;
      }
    }
    if (target_.wire == WireFormat::google_generate_content) order_gemini_results(messages);
    return {};
  }

 private:
  // The owned id of a call as the client sent it: its own when it carries its upstream identities, else one drawn
  // for the client's id (kept as the target's id, except for Gemini, whose ids are optional and positional).
  std::expected<std::string, GatewayError> owned_id(Json& call, const std::string& id, std::size_t k, std::size_t j) {
    if (const auto wire_ids = call.find("wire_ids"); wire_ids != call.end()) {
      if (!wire_ids->is_array()) return std::unexpected(tool_history_error("malformed wire mapping"));
      // The member is dropped below in any case, so its elements are moved, not copied.
      auto identities = model::wire_tool_ids_from_json(std::move(wire_ids->get_ref<Json::array_t&>()));
      if (!identities) return std::unexpected(tool_history_error("malformed wire mapping"));
      if (auto registered = register_owned_call(map_, id, *identities); !registered) {
        return std::unexpected(std::move(registered.error()));
      }
      return id;
    }
    if (is_owned_call_id(id)) {
      return std::unexpected(tool_history_error("owned call is missing wire_ids; preserve the complete tool call"));
    }
    if (!request_scope_) {
      const auto uuid = platform::uuid_v4();
      if (!uuid) return std::unexpected(id_generator_error());
      request_scope_ = uuid->hyphenated();
    }
    std::string scope = *request_scope_;
    scope += '/';
    scope += std::to_string(k);
    std::optional<std::string_view> client_id;
    if (target_.wire != WireFormat::google_generate_content) client_id = id;
    return find_owned_call(map_, build_wire_tool_id(target_, scope, j, client_id, std::nullopt));
  }

  std::expected<void, GatewayError> prepare_call(Json& call, std::size_t k, std::size_t j, bool first_of_new_turn) {
    // Validation has made sure of a non-empty string id and function name.
    std::string id = call["id"].get<std::string>();
    auto owned = owned_id(call, id, k, j);
    if (!owned) return std::unexpected(std::move(owned.error()));
    auto target = wire_identity_for_target(map_, *owned, target_);
    if (!target) return std::unexpected(std::move(target.error()));

    if (first_of_new_turn && needs_gemini_signature(target_)) {
      const std::string* signature = text_member(call, "thought_signature");
      if (signature == nullptr || signature->empty()) {
        return std::unexpected(tool_history_error("first Gemini tool call is missing a compatible thought signature"));
      }
    }

    AnsweredCall answered;
    answered.target_id = target->id ? *target->id : *owned;
    answered.name = call["function"]["name"].get<std::string>();
    answered.order = order_++;

    call["id"] = answered.target_id;
    call.erase("wire_ids");
    call.erase("index");
    switch (target_.wire) {
      case WireFormat::openai_chat:
        if (target->signature_field == kGoogleSignatureField) {
          if (auto moved = move_signature_to_extra_content(call); !moved) return moved;
        }
        break;
      case WireFormat::openai_responses:
        if (target->item_id) call["_corvane_item_id"] = *target->item_id;
        break;
      case WireFormat::google_generate_content:
        call["_corvane_wire_id"] = wire_id_value(*target);
        break;
      case WireFormat::anthropic_messages:
        break;
    }
    answered.target = std::move(*target);
    results_.insert_or_assign(std::move(id), std::move(answered));
    return {};
  }

  std::expected<void, GatewayError> prepare_result(Json& message) {
    if (target_.wire != WireFormat::anthropic_messages) {
      if (const auto flag = message.find("is_error"); flag != message.end()) {
        const bool failed = flag->is_boolean() && flag->get<bool>();
        message.erase(flag);
        if (failed) mark_error_content(message);
      }
    }
    const std::string* answers = text_member(message, "tool_call_id");
    const auto entry = answers != nullptr ? results_.find(*answers) : results_.end();
    if (entry == results_.end()) return std::unexpected(tool_history_error("result mapping is missing"));
    const AnsweredCall& call = entry->second;
    if (const std::string* name = text_member(message, "name"); name != nullptr && *name != call.name) {
      return std::unexpected(tool_history_error("result name does not match the call"));
    }
    message["tool_call_id"] = call.target_id;
    if (target_.wire == WireFormat::google_generate_content) {
      message["name"] = call.name;
      message[std::string(kCallOrder)] = call.order;
      message["_corvane_wire_id"] = wire_id_value(call.target);
    }
    return {};
  }

  // Gemini answers calls by position: each run of results goes out in the order of the calls it answers.
  static void order_gemini_results(Json::array_t& messages) {
    for (auto first = messages.begin(); first != messages.end();) {
      if (!role_is(*first, "tool")) {
        ++first;
        continue;
      }
      auto last = first;
      while (last != messages.end() && role_is(*last, "tool")) ++last;
      sort_calls_by_call_order(first, last);
      for (auto it = first; it != last; ++it) it->erase(kCallOrder);
      first = last;
    }
  }

  const gateway::ReplayScope& target_;
  OwnedCallMap map_;
  std::optional<std::string> request_scope_;  // drawn at the first client call without identities
  std::unordered_map<std::string, AnsweredCall> results_;
  std::uint64_t order_ = 0;
};

}  // namespace

std::expected<Json, GatewayError> prepare_tool_history(Json request, const gateway::ReplayScope& target,
                                                       const model::FateRow& hosted_items) {
  auto checked = check_responses_controls(std::move(request), target, hosted_items);
  if (!checked) return checked;
  Json prepared = std::move(*checked);
  if (auto valid = validate_request_tool_history(prepared, target.wire); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (!prepared.is_object()) return prepared;
  Json* messages = json::object_member(prepared, "messages");
  if (messages == nullptr || !messages->is_array()) return prepared;
  Preparation preparation(target);
  if (auto ok = preparation.run(messages->get_ref<Json::array_t&>()); !ok) return std::unexpected(std::move(ok.error()));
  return prepared;
}

}  // namespace corvane::streaming::toolcall
