#pragma once
// The Chat Completions request body that the chat-wire adapters share: the canonical request prepared by the
// reasoning, replay, tool-history, schema and cache services, its messages converted for the chat dialect, the
// adapter's pass-through members copied, then the adapter's own step (which sees the prepared request without its
// messages, which have moved into the body), and the finished body checked and
// post-processed. The adapters differ only in their pass-through list and their own step.
#include <array>
#include <functional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "gateway/replay_scope.hpp"
#include "gateway/upstream_request.hpp"
#include "model/chat_request.hpp"
#include "model/content.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

// Members copied from the prepared request into the body when present, whatever their value, in this order.
inline constexpr std::array<std::string_view, 19> kOpenRouterPassThrough = {
    "max_tokens", "max_completion_tokens", "temperature",     "top_p",       "top_k",           "frequency_penalty",
    "presence_penalty", "stop",           "seed",            "stream",      "stream_options",  "usage",
    "tools",      "tool_choice",           "parallel_tool_calls", "response_format", "logprobs", "top_logprobs",
    "n"};
inline constexpr std::array<std::string_view, 18> kCompatPassThrough = {
    "max_tokens", "max_completion_tokens", "temperature",  "top_p",       "frequency_penalty", "presence_penalty",
    "stop",       "seed",                  "stream",       "stream_options", "tools",          "tool_choice",
    "parallel_tool_calls", "response_format", "logprobs", "top_logprobs", "n",              "reasoning_effort"};

// The adapter's own step: given the prepared request, it adds its members to the body and sets the URL and the
// headers of the call.
using ChatAdapterStep = std::function<GatewayResult<void>(const nlohmann::json& prepared, nlohmann::json& body,
                                                          gateway::UpstreamRequest& call)>;

// Builds the call for `model` (the upstream id; the request's own `model` is not copied) under the provider's
// scope for the model. The request is only read. Fails with the first failing step's error, and with
// MissingModel when the prepared request has no `messages` array. A plain request (model::is_plain_chat_request)
// takes a short way: no preparation step would change it, so its body is written from it directly.
GatewayResult<gateway::UpstreamRequest> chat_build_request(const Provider& provider, std::string_view model,
                                                           const nlohmann::json& request,
                                                           std::span<const std::string_view> pass_through,
                                                           const ChatAdapterStep& adapter_step);
// The same on a request the caller is done with, prepared in place of a copy.
GatewayResult<gateway::UpstreamRequest> chat_build_request(const Provider& provider, std::string_view model,
                                                           nlohmann::json&& request,
                                                           std::span<const std::string_view> pass_through,
                                                           const ChatAdapterStep& adapter_step);
// The same under `scope` without the short way: every step runs, whatever the request. For a plain request both
// give the same call.
GatewayResult<gateway::UpstreamRequest> chat_build_request_general(const gateway::ReplayScope& scope,
                                                                   std::string_view model,
                                                                   const nlohmann::json& request,
                                                                   std::span<const std::string_view> pass_through,
                                                                   const ChatAdapterStep& adapter_step);

// The body chat_build_request gives for `request` made into its canonical JSON with "stream": false (what a whole
// answer's attempt sends for a request no output contract or route changes), written straight from the typed
// request into `out`, byte for byte the text of that body. Only for a request with nothing the preparation steps,
// the contract or the adapter's own step would read: provider settings of sampling members only (and the empty
// controls of a Responses request), no cache or shim policy, response format, reasoning settings or fallback, and
// messages of a string content (not empty for an assistant) and a role other than "tool" only. False when the
// request is not of that kind or holds a text that is not UTF-8 (`out` is then to be dropped): it takes the tree way.
bool write_plain_chat_body(std::string& out, std::string_view upstream_model, const model::ChatRequest& request,
                           std::span<const std::string_view> pass_through);

// One message as the chat wire takes it: without `annotations` and `refusal`, and with a content array's image
// parts in the chat shape and its "input_text" parts as "text"; an assistant message with tool calls or reasoning
// and an empty content array has a null content. Anything else is kept unchanged.
nlohmann::json chat_message_for_upstream(nlohmann::json message);

// What the chat wire does with each kind of content part.
extern const model::ContentTable kChatWireContent;

}  // namespace corvane::providers
