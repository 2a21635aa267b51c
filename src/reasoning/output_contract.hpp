#pragma once
// What a request asks of the answer's shape (a JSON answer, tools, captured reasoning) and, per feature, whether the
// upstream does it or the gateway emulates it. The upstream client builds one contract per request, rewrites the
// request through it, checks every answer against it and makes at most one repair attempt.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/wire_identity.hpp"

namespace corvane::reasoning {

enum class StructuredMode : std::uint8_t { native, forced_tool, prompt };

struct ResponseContract {
  nlohmann::json client_schema;  // as the request gives it; answers are checked against this one
  nlohmann::json target_schema;  // as shown to the upstream
  bool strict = true;
  bool wrapped = false;
  bool schema_fallback = false;
};

struct ToolContract {
  nlohmann::json schema;
};

// Validation texts of one answer; empty when it is accepted (the answer may have been rewritten in place).
using AnswerCheck = std::function<std::vector<std::string>(nlohmann::json& answer, const gateway::ReplayScope& scope)>;

struct OutputContract {
  std::optional<ResponseContract> response;
  std::string forced_tool_name = "final_output";
  nlohmann::json request;  // private copy; every rewrite starts from it
  std::map<std::string, ToolContract> tools;
  bool tools_emulated = false;
  bool reasoning_capture = false;
  bool think_tool = false;
  bool reasoning_unsupported = false;
  StructuredMode structured_mode = StructuredMode::native;
  // The answer check of an emulated feature; a contract that has one is active.
  AnswerCheck check;
};

// A copy of the request with nothing emulated (the catalogue-driven decisions are not made yet). Fails with 400
// "request must be an object" or "invalid x-shim configuration".
std::expected<OutputContract, gateway::GatewayError> build_output_contract(std::string_view provider,
                                                                          std::string_view model,
                                                                          model::WireFormat wire,
                                                                          const nlohmann::json& request);

bool contract_is_active(const OutputContract& contract);

// The request for the upstream: a fresh copy of the contract's request without `x-shim`.
std::expected<nlohmann::json, gateway::GatewayError> rewrite_request_for_shim(const OutputContract& contract);

// The rewritten request plus one "user" message that asks for the answer again, listing `errors`. A request whose
// `messages` is not an array fails with 400 "messages must be an array".
std::expected<nlohmann::json, gateway::GatewayError> shim_request_for_attempt(const OutputContract& contract,
                                                                              const std::vector<std::string>& errors);

// Nothing when the answer is accepted, else its validation texts. An inactive contract accepts every answer.
std::optional<std::vector<std::string>> apply_output_contract(const OutputContract& contract, nlohmann::json& answer,
                                                              const gateway::ReplayScope& scope);

// `choices` is an array (possibly empty) whose every element finished "stop" or "tool_calls".
bool all_choices_completed(const nlohmann::json& completion);

// Under an active contract a ProviderError keeps its status and retry-after and a Stream error its kind, both
// with the text "provider could not complete the requested output contract"; anything else is unchanged.
gateway::GatewayError contract_failure_error(const OutputContract& contract, gateway::GatewayError error);

// 502 "response did not satisfy the requested output contract".
gateway::GatewayError contract_unsatisfied_error();

// Adds the completion's usage counters (saturating), cost and is_byok into `total`.
void merge_usage(nlohmann::json& total, const nlohmann::json& completion);

// The whole answer as the single chunk of a stream: "chat.completion.chunk", each choice's `message` as `delta`.
std::vector<std::string> completion_to_chunk(nlohmann::json completion);

inline constexpr std::string_view kContractFailedText = "provider could not complete the requested output contract";
inline constexpr std::string_view kContractUnsatisfiedText = "response did not satisfy the requested output contract";
inline constexpr std::string_view kAnswerTooComplexText = "answer exceeds JSON complexity limit";

}  // namespace corvane::reasoning
