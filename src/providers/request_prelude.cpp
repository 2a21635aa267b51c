/*
 * Does the shared work on both sides of a builder's conversion. Before it, one canonical JSON
 * value is moved from step to step, so each step sees what the last one produced, and the first
 * failure ends the run with that step's error. After it, a Responses body is edited in place by
 * steps that stop early in the same way. The schema budget is the caller's, passed by reference,
 * so the steps that take it draw on one object.
 */
#include "providers/request_prelude.hpp"

#include <utility>

#include "json/lookup.hpp"
#include "providers/content_parts.hpp"
#include "reasoning/budget.hpp"
#include "reasoning/cache.hpp"
#include "reasoning/outbound.hpp"
#include "reasoning/responses_stateless.hpp"
#include "reasoning/structured_output.hpp"
#include "schema/normalize.hpp"
#include "streaming/toolcall/history_preparation.hpp"
#include "streaming/toolcall/native_history.hpp"

namespace corvane::providers {

using Json = nlohmann::json;

namespace {

// `request` is a const reference or an rvalue the caller is done with; the latter is rewritten instead of a copy.
template <class Request>
GatewayResult<Json> prepare_canonical_from(Request&& request, const gateway::ReplayScope& scope,
                                           model::WireFormat wire, const model::ContentTable& table,
                                           schema::RequestSchemaBudget& budget) {
  // Oversized reasoning fails before anything is copied.
  if (auto charged = reasoning::check_request_reasoning_budget(request); !charged) {
    return std::unexpected(std::move(charged.error()));
  }
  // The check above only read `request`, so it is still whole here. This forward may consume an
  // rvalue, so nothing below may read `request` again.
  auto converted = schema::convert_mcp_tools(std::forward<Request>(request), budget);
  if (!converted) return std::unexpected(std::move(converted.error()));
  auto segmented = reasoning::apply_cache_segments(std::move(*converted), wire);
  if (!segmented) return std::unexpected(std::move(segmented.error()));
  // Charged above: the tool conversion and the cache segments add nothing to a message's reasoning (at most a
  // breakpoint goes from it), so a second charge would pass.
  // A turn the filter empties stays for the settling below, which leaves it out with the others.
  Json filtered = reasoning::rewrite_charged_outbound_reasoning(std::move(*segmented), scope);
  auto prepared = streaming::toolcall::prepare_tool_history(std::move(filtered), scope, table.hosted_item);
  if (!prepared) return prepared;
  // Settling runs last, on the history the steps above have rewritten; a request without
  // "messages" goes on as it is.
  if (Json* messages = corvane::json::object_member(*prepared, "messages")) {
    settle_turns(*messages, table, wire == model::WireFormat::openai_chat);
  }
  return prepared;
}

}  // namespace

GatewayResult<Json> prepare_canonical_request(const Json& request, const gateway::ReplayScope& scope,
                                              model::WireFormat wire, const model::ContentTable& table,
                                              schema::RequestSchemaBudget& budget) {
  return prepare_canonical_from(request, scope, wire, table, budget);
}

// The named parameter is itself an lvalue, so without std::move the request would not be handed on
// as an rvalue. After a failure the caller's value may already be moved from.
GatewayResult<Json> prepare_canonical_request(Json&& request, const gateway::ReplayScope& scope,
                                              model::WireFormat wire, const model::ContentTable& table,
                                              schema::RequestSchemaBudget& budget) {
  return prepare_canonical_from(std::move(request), scope, wire, table, budget);
}

Json stop_sequence_list(const Json& stop) {
  // Only a text is wrapped: "END" becomes ["END"]. Any other value passes unchecked, whatever its
  // type.
  if (!stop.is_string()) return stop;
  return Json::array({stop});
}

// An empty nested name counts as none: {"function":{"name":""},"name":"f"} gives "f". The pointer
// is borrowed from `entry`, which must outlive it.
const std::string* allowed_tool_name(const Json& entry) {
  if (const Json* function = corvane::json::object_member(entry, "function")) {
    if (const std::string* name = corvane::json::nonempty_text_member(*function, "name")) return name;
  }
  return corvane::json::nonempty_text_member(entry, "name");
}

void copy_max_output_tokens(const Json& request, Json& body) {
  // With max_tokens 100 and max_completion_tokens 200 the body gets 100; with neither, its own
  // value stays.
  if (const Json* max_tokens = corvane::json::object_member(request, "max_tokens")) {
    body["max_output_tokens"] = *max_tokens;
  } else if (const Json* max_completion = corvane::json::object_member(request, "max_completion_tokens")) {
    body["max_output_tokens"] = *max_completion;
  }
}

GatewayResult<void> finish_responses_body(Json& body, const Json& request, const gateway::ReplayScope& scope,
                                          schema::RequestSchemaBudget& budget) {
  // Nothing is rolled back when a later step fails, so after an error the body may be half
  // finished and must not be sent.
  if (auto stateless = reasoning::make_responses_stateless(body); !stateless) return stateless;
  if (auto history = streaming::toolcall::read_native_tool_history(body, scope); !history) return history;
  if (auto schemas = schema::normalize_request_tool_schemas(body, schema::SchemaTarget::Responses, budget); !schemas) {
    return schemas;
  }
  // From here on the canonical `request` is read too, so it must still be intact after the
  // builder's conversion.
  if (auto structured =
          reasoning::apply_native_structured_output(request, model::WireFormat::openai_responses, body, budget);
      !structured) {
    return structured;
  }
  return reasoning::apply_cache_policy(request, body, model::WireFormat::openai_responses);
}

}  // namespace corvane::providers
