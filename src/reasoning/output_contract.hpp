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

#include "catalog/model.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/replay_scope.hpp"
#include "model/wire_identity.hpp"
#include "schema/budget.hpp"
#include "schema/validator.hpp"

namespace corvane::reasoning {

enum class StructuredMode : std::uint8_t { native, forced_tool, prompt };

// Where optional properties of an answer may be dropped when the model wrote null for them: a property that the
// schema does not require and whose own schema rejects null.
struct OptionalNullTree {
  enum class Kind : std::uint8_t { Leaf, Object, Array };
  struct Member;

  Kind kind = Kind::Leaf;
  std::vector<Member> members;         // Object: one per property, in name order
  std::vector<OptionalNullTree> item;  // Array: the one tree of `items`

  // The member named `name` of an Object, or nullptr.
  const Member* member(std::string_view name) const;
};

struct OptionalNullTree::Member {
  std::string name;
  OptionalNullTree tree;
  bool drop_null = false;
};

struct ResponseContract {
  OptionalNullTree null_tree;    // of the neutrally normalised client schema
  nlohmann::json target_schema;  // as shown to the upstream, with its report flags below
  bool changed = false;
  bool schema_fallback = false;  // a permissive object schema stands in for one that could not be normalised
  bool strict = true;
  bool wrapped = false;          // the schema is the "response" property of an object
  nlohmann::json client_schema;  // as the request gives it; answers are checked against this one
  schema::SchemaValidator validator = schema::accepting_validator();  // of `client_schema`
};

struct ToolContract {
  nlohmann::json schema;  // the parameters as declared
  schema::SchemaValidator validator = schema::accepting_validator();
};

// Validation texts of one answer; empty when it is accepted (the answer may have been rewritten in place).
using AnswerCheck = std::function<std::vector<std::string>(nlohmann::json& answer, const gateway::ReplayScope& scope)>;

struct OutputContract {
  std::optional<ResponseContract> response;
  std::string forced_tool_name = "final_output";
  nlohmann::json request;  // private copy; every rewrite starts from it
  std::map<std::string, ToolContract> tools;  // only when tools are emulated or reasoning is captured
  bool tools_emulated = false;
  bool reasoning_capture = false;
  bool think_tool = false;
  bool reasoning_unsupported = false;
  StructuredMode structured_mode = StructuredMode::native;
  model::WireFormat wire = model::WireFormat::openai_chat;  // of the upstream the request goes to
  // An answer check that stands in for the real one (tests of the attempt loop); a contract that has one is active.
  AnswerCheck check;
};

// The contract for `provider`/`model` from its catalogue capabilities (all "unknown" for a model the catalogue
// lacks). Fails with 400 "model catalog configuration is invalid" when the catalogue cannot be had, else as
// contract_from_capabilities. The request becomes the contract's own: a caller done with it moves it in.
std::expected<OutputContract, gateway::GatewayError> build_output_contract(std::string_view provider,
                                                                          std::string_view model,
                                                                          model::WireFormat wire,
                                                                          nlohmann::json request);

// Decides native or emulated per feature from `x-shim` and `capabilities`, compiles the validators and charges
// every schema to a budget of its own. Every failure is a 400: "request must be an object", "invalid x-shim
// configuration", "response_format.json_schema.schema is required", "tools must be an array", "tool name is
// required", "tool names must be unique", "request schema budget exceeded" or the validator's own text.
std::expected<OutputContract, gateway::GatewayError> contract_from_capabilities(
    model::WireFormat wire, nlohmann::json request, const catalog::ModelCapabilities& capabilities);

// Walks `properties` and `items` only; a property schema that does not compile alone is kept as it is. Fails
// only when the budget is exhausted.
std::expected<OptionalNullTree, gateway::GatewayError> build_optional_null_tree(const nlohmann::json& schema,
                                                                               schema::RequestSchemaBudget& budget);

bool contract_is_active(const OutputContract& contract);

// `choices` is an array (possibly empty) whose every element finished "stop" or "tool_calls".
bool all_choices_completed(const nlohmann::json& completion);

// Under an active contract a ProviderError keeps its status and retry-after and a Stream error its kind, both
// with the text "provider could not complete the requested output contract"; anything else is unchanged.
gateway::GatewayError contract_failure_error(const OutputContract& contract, gateway::GatewayError error);

// 502 "response did not satisfy the requested output contract".
gateway::GatewayError contract_unsatisfied_error();

// Adds the completion's usage counters (saturating), cost and is_byok into `total`.
void merge_usage(nlohmann::json& total, const nlohmann::json& completion);
// Whether the completion carries a usage object: without one, nothing was counted.
bool completion_has_usage(const nlohmann::json& completion);

// The whole answer as the single chunk of a stream: "chat.completion.chunk", each choice's `message` as `delta`.
std::vector<std::string> completion_to_chunk(nlohmann::json completion);

inline constexpr std::string_view kContractFailedText = "provider could not complete the requested output contract";
inline constexpr std::string_view kContractUnsatisfiedText = "response did not satisfy the requested output contract";
inline constexpr std::string_view kAnswerTooComplexText = "answer exceeds JSON complexity limit";

}  // namespace corvane::reasoning
