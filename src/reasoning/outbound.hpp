#pragma once
// Which carried reasoning may go to one upstream. Reasoning blocks on assistant messages and thought signatures on
// tool calls carry the origin that issued them; a later turn may go to another provider, model or account, and
// only what that upstream can verify may reach it. Everything else is removed silently.
#include <cstdint>
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/reasoning.hpp"

namespace corvane::reasoning {

// Why a carried item may not go to the target; only Eligible keeps it.
enum class ReplayEligibility : std::uint8_t {
  MissingIdentity = 0,
  UnknownFamily = 1,
  FamilyMismatch = 2,
  WireMismatch = 3,
  ForeignEncrypted = 4,
  Unusable = 5,
  MissingSignature = 6,
  ProviderMismatch = 7,
  Eligible = 255,
};

// Whether a Claude signature made by model `origin_model` is accepted by `target_model`. Some Claude models
// cannot read each other's signed reasoning; every other pair can.
bool claude_signature_compatible(std::string_view origin_model, std::string_view target_model);

// The origin tests, first match deciding: identity, families, wire, Claude signature compatibility, and for
// encrypted reasoning the same provider and account.
ReplayEligibility reasoning_origin_eligibility(const model::ReasoningOrigin& origin, model::ReasoningKind kind,
                                               const gateway::ReplayScope& target);

// Keeps, in an assistant message, only the reasoning blocks and tool-call thought signatures the target may
// receive, each exactly as it came; removes the message's other reasoning members and the Gemini extension
// signature of its calls. Legacy flat members become candidate blocks only when they name their origin in
// `reasoning_origin`. Never fails.
void filter_message_reasoning(nlohmann::json& message, const gateway::ReplayScope& target);

// Removes, from an array of content parts, every part the one kind rule calls reasoning (model::is_reasoning_part:
// a "reasoning", "thinking" or "redacted_thinking" part, or one whose `thought` is true); the others keep their
// order. This is the fate the wires' tables name reasoning_filter.
void drop_reasoning_parts(nlohmann::json& parts);

// Removes reasoning parts, reasoning members and signatures from a list of messages, items or contents, at any
// depth of `content` and `parts`. Anything but an array is left alone.
void strip_nested_reasoning(nlohmann::json& value);

// The same for the `input`, `messages` and `contents` of every object-valued "x-" member of the request.
void strip_extension_reasoning(nlohmann::json& request);

// A copy of the request carrying only the reasoning the target may receive, in the place its dialect expects it;
// an assistant message that held reasoning and is left with nothing else to say is left out. The request's
// reasoning metadata is charged first; an oversized request fails before anything is copied and the request itself
// is never changed.
std::expected<nlohmann::json, gateway::GatewayError> prepare_outbound_reasoning(const nlohmann::json& request,
                                                                                const gateway::ReplayScope& target);
// The same, rewriting a request the caller gives up instead of a copy of it.
std::expected<nlohmann::json, gateway::GatewayError> prepare_outbound_reasoning(nlohmann::json&& request,
                                                                                const gateway::ReplayScope& target);
// The same for a request whose reasoning metadata the caller has charged already and that has gained none since
// (a second charge would pass): it is rewritten without one, and a turn the filter empties stays in place for the
// caller, which leaves out every turn with nothing to say once its wire's table has decided the parts.
nlohmann::json rewrite_charged_outbound_reasoning(nlohmann::json&& request, const gateway::ReplayScope& target);

}  // namespace corvane::reasoning
