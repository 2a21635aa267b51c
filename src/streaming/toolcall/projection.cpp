/*
 * Turns the calls of a complete upstream answer into gateway calls, choice by choice. The
 * identities are collected from the raw upstream answer while the calls are edited in the
 * canonical one, and the two are matched by position, so their counts must agree. For each call
 * the checks run first and the owned id and "wire_ids" are written last; signatures are charged to
 * the caller's metadata budget before they are copied. stamp_wire_ids works separately, on calls
 * that already have their "wire_ids".
 */
#include "streaming/toolcall/projection.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/lookup.hpp"
#include "model/reasoning.hpp"
#include "model/usage.hpp"
#include "platform/uuid.hpp"
#include "streaming/toolcall/assembler.hpp"
#include "streaming/toolcall/call_identity.hpp"
#include "streaming/toolcall/history_validation.hpp"
#include "streaming/toolcall/owned_calls.hpp"
#include "streaming/toolcall/tool_errors.hpp"

namespace corvane::streaming::toolcall {
namespace {

using Json = nlohmann::json;

using corvane::json::text_member;
using model::add_checked;

// A signature costs its fixed part, then twice (its data, the serving scope's texts and the origin's frame).
std::expected<void, gateway::GatewayError> charge_signature(MetadataBudget& budget, std::uint64_t signature_bytes,
                                                            std::uint64_t scope_bytes) {
  // The fixed part is charged ahead of the size-dependent one. A signature of 100 bytes with 30
  // bytes of scope texts then costs (100 + 30 + 945) * 2 = 2150 more.
  if (auto ok = metadata_budget_charge(budget, 204, 2); !ok) return ok;
  std::uint64_t bytes = signature_bytes;
  // A sum or doubling that does not fit 64 bits is reported as the limit being passed instead of
  // wrapping round to a small charge.
  if (!add_checked(bytes, scope_bytes) || !add_checked(bytes, 945) || __builtin_mul_overflow(bytes, 2, &bytes)) {
    return std::unexpected(metadata_limit_error(budget));
  }
  return metadata_budget_charge(budget, bytes, 4);
}

// Takes the identity by value because it may still gain its signature field before it is written
// and registered. On an error the call may already have been changed.
std::expected<void, gateway::GatewayError> project_call(const gateway::ReplayScope& serving, std::uint64_t scope_bytes,
                                                        Json& call, model::WireToolId identity, OwnedCallMap& owned,
                                                        std::unordered_set<std::string>& correlation_ids,
                                                        MetadataBudget& budget) {
  // This pointer is used again after members have been added to the call. That holds because
  // objects of nlohmann::json are node-based maps by default, where an insertion does not move the
  // other members.
  Json* function = corvane::json::object_member(call, "function");
  const std::string* name = function != nullptr ? text_member(*function, "name") : nullptr;
  if (name == nullptr || name->empty()) return std::unexpected(upstream_tool_call_error("call has no function name"));
  const Json* type = corvane::json::object_member(call, "type");
  if (type != nullptr && !(type->is_string() && *type == "function")) {
    return std::unexpected(upstream_tool_call_error("unsupported call type"));
  }
  if (type == nullptr) call["type"] = "function";

  if (Json* extra = corvane::json::object_member(call, "extra_content"); extra != nullptr) {
    Json* google = corvane::json::object_member(*extra, "google");
    const std::string* signature = google != nullptr ? text_member(*google, "thought_signature") : nullptr;
    if (signature != nullptr) {
      if (auto ok = charge_signature(budget, signature->size(), scope_bytes); !ok) return ok;
      // Records on the identity where the signature came from. It has to be set before the
      // identity is written into "wire_ids" and moved into the map below.
      identity.signature_field.emplace(kExtraContentSignatureField);
      call["thought_signature"] =
          model::thought_signature_to_json(model::ThoughtSignature{*signature, gateway::stamp_origin(serving)});
    }
  }
  // Must come after the copy above, since signature points into the member removed here. The
  // returned value is not needed; a thought_signature that is not text is dropped by this as well.
  gemini_thought_signature(call);

  // Only a Gemini upstream may leave the correlation id out; elsewhere a result could not be sent
  // back without one. An id that is given must be new within its choice, whatever the wire.
  if (!identity.id) {
    if (serving.wire != model::WireFormat::google_generate_content) {
      return std::unexpected(upstream_tool_call_error("missing correlation id"));
    }
  } else if (!correlation_ids.insert(*identity.id).second) {
    return std::unexpected(upstream_tool_call_error("duplicate correlation id"));
  }

  // A call without arguments (none given, or an empty text) takes none: the empty object.
  const Json* arguments = corvane::json::object_member(*function, "arguments");
  // Arguments that are present but not text, such as a bare object, are checked below as an empty
  // text, which is no JSON value, and so are refused.
  const std::string* text = text_member(*function, "arguments");
  if (arguments == nullptr || arguments->is_null() || (text != nullptr && text->empty())) {
    (*function)["arguments"] = "{}";
  } else if (auto ok = check_tool_arguments_json(text != nullptr ? std::string_view(*text) : std::string_view{}, true);
             !ok) {
    return ok;
  }

  // Written from the identity before the next step moves it away.
  Json wire_ids = Json::array();
  wire_ids.push_back(model::write_wire_tool_id(identity));
  auto id = find_owned_call(owned, std::move(identity));
  if (!id) return std::unexpected(std::move(id.error()));
  call["id"] = std::move(*id);
  call["wire_ids"] = std::move(wire_ids);
  return {};
}

}  // namespace

// Answers without a "choices" array pass unchanged. Choices are handled one after another, so an
// error in the second leaves the first already projected.
std::expected<void, gateway::GatewayError> project_upstream_tool_calls(const gateway::ReplayScope& serving,
                                                                       const nlohmann::json& upstream,
                                                                       nlohmann::json& canonical,
                                                                       MetadataBudget& budget) {
  const auto uuid = platform::uuid_v4();
  if (!uuid) return std::unexpected(id_generator_error());
  // One fresh scope serves all choices of the answer, so identities of this answer stay apart from
  // those of any other.
  const std::string answer_scope = uuid->hyphenated();
  Json* choices = corvane::json::object_member(canonical, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  // Texts of the serving scope that a stamped origin carries; they cannot together pass 64 bits.
  const std::uint64_t scope_bytes =
      serving.provider.size() + serving.model.size() + (serving.account ? serving.account->size() : 0);

  for (std::size_t index = 0; index < choices->size(); ++index) {
    Json& choice = (*choices)[index];
    auto identities = collect_call_identities(upstream, index, answer_scope, serving, budget);
    if (!identities) return std::unexpected(std::move(identities.error()));

    Json* message = corvane::json::object_member(choice, "message");
    Json* calls = message != nullptr ? corvane::json::object_member(*message, "tool_calls") : nullptr;
    // A "tool_calls" that is no array counts as no calls, which the comparison below accepts only
    // if the upstream choice had none either.
    if (calls != nullptr && !calls->is_array()) calls = nullptr;
    const std::size_t count = calls != nullptr ? calls->size() : 0;
    // Without this check a call dropped or added by the conversion would give the following calls
    // the identity of a neighbour, or read past the end of the list.
    if (count != identities->size()) {
      return std::unexpected(upstream_tool_call_error("call projection lost its wire identity"));
    }
    // Leaves the finish reason of a choice without calls alone.
    if (count == 0) continue;

    // Map and set are new for each choice, so two choices may use the same correlation id without
    // counting as duplicates.
    OwnedCallMap owned;
    std::unordered_set<std::string> correlation_ids;
    owned.calls.reserve(count);
    owned.identities.reserve(count);
    correlation_ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (auto ok = project_call(serving, scope_bytes, (*calls)[i], std::move((*identities)[i]), owned, correlation_ids,
                                 budget);
          !ok) {
        return ok;
      }
    }

    // Only "stop" is rewritten. Another reason, such as "length", tells the client something the
    // calls do not and is kept.
    if (Json* finish = corvane::json::object_member(choice, "finish_reason");
        finish != nullptr && finish->is_string() && *finish == "stop") {
      *finish = "tool_calls";
    }
  }
  return {};
}

// The result is empty when there was nothing to remove; a signature of any JSON type is returned
// as it was.
std::optional<nlohmann::json> gemini_thought_signature(nlohmann::json& call) {
  Json* extra = corvane::json::object_member(call, "extra_content");
  if (extra == nullptr) return std::nullopt;
  Json* google = corvane::json::object_member(*extra, "google");
  std::optional<Json> removed;
  if (google != nullptr && google->is_object()) {
    if (const auto it = google->find("thought_signature"); it != google->end()) {
      removed = std::move(*it);
      google->erase(it);
    }
    // Other members of "google" keep it in place. A null "google" counts as empty here and goes
    // too.
    if (google->empty()) extra->erase("google");
  }
  if (extra->is_object() && extra->empty()) call.erase("extra_content");
  return removed;
}

// Corrects entries that already exist and adds no member to one that lacks it.
void stamp_wire_ids(nlohmann::json& value, const gateway::ReplayScope& serving) {
  Json* choices = corvane::json::object_member(value, "choices");
  if (choices == nullptr || !choices->is_array()) return;
  const std::string_view wire = model::wire_format_name(serving.wire);
  for (Json& choice : *choices) {
    // A complete answer holds its calls under "message", a stream chunk under "delta"; both are
    // looked at, so one function serves both shapes.
    for (const char* holder : {"message", "delta"}) {
      Json* part = corvane::json::object_member(choice, holder);
      Json* calls = part != nullptr ? corvane::json::object_member(*part, "tool_calls") : nullptr;
      if (calls == nullptr || !calls->is_array()) continue;
      for (Json& call : *calls) {
        Json* wire_ids = corvane::json::object_member(call, "wire_ids");
        if (wire_ids == nullptr || !wire_ids->is_array()) continue;
        for (Json& entry : *wire_ids) {
          // Compared first so that an entry that is already right costs no new string.
          if (Json* provider = corvane::json::object_member(entry, "provider");
              provider != nullptr && !(provider->is_string() && *provider == serving.provider)) {
            *provider = serving.provider;
          }
          if (Json* name = corvane::json::object_member(entry, "wire"); name != nullptr && !(name->is_string() && *name == wire)) {
            *name = std::string(wire);
          }
        }
      }
    }
  }
}

}  // namespace corvane::streaming::toolcall
