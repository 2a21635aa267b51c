#include "reasoning/output_contract.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "json/write.hpp"
#include "model/shim_cache.hpp"
#include "model/usage.hpp"

namespace corvane::reasoning {

using Json = nlohmann::json;
using gateway::GatewayError;

namespace {

constexpr std::string_view kRepairPrefix =
    "The previous attempt did not satisfy the output contract. Generate the complete answer again, correcting these "
    "validation errors: ";

GatewayError contract_request_error(std::string_view text) { return GatewayError::provider_error(400, std::string(text)); }

}  // namespace

std::expected<OutputContract, GatewayError> build_output_contract(std::string_view /*provider*/,
                                                                 std::string_view /*model*/,
                                                                 model::WireFormat /*wire*/, const Json& request) {
  if (!request.is_object()) return std::unexpected(contract_request_error("request must be an object"));
  if (const auto shim = request.find("x-shim"); shim != request.end()) {
    if (!model::shim_config_from_json(*shim)) {
      return std::unexpected(contract_request_error("invalid x-shim configuration"));
    }
  }
  OutputContract contract;
  contract.request = request;
  return contract;
}

bool contract_is_active(const OutputContract& contract) {
  return contract.response.has_value() || contract.reasoning_capture ||
         (contract.tools_emulated && !contract.tools.empty()) || static_cast<bool>(contract.check);
}

std::expected<Json, GatewayError> rewrite_request_for_shim(const OutputContract& contract) {
  Json copy = contract.request;
  if (copy.is_object()) copy.erase("x-shim");
  return copy;
}

std::expected<Json, GatewayError> shim_request_for_attempt(const OutputContract& contract,
                                                           const std::vector<std::string>& errors) {
  auto request = rewrite_request_for_shim(contract);
  if (!request) return request;
  const auto messages = request->find("messages");
  if (messages == request->end() || !messages->is_array()) {
    return std::unexpected(contract_request_error("messages must be an array"));
  }
  std::string text(kRepairPrefix);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "; ";
    text += errors[i];
  }
  messages->push_back(Json{{"role", "user"}, {"content", std::move(text)}});
  return request;
}

std::optional<std::vector<std::string>> apply_output_contract(const OutputContract& contract, Json& answer,
                                                              const gateway::ReplayScope& scope) {
  if (!contract_is_active(contract) || !contract.check) return std::nullopt;
  auto errors = contract.check(answer, scope);
  if (errors.empty()) return std::nullopt;
  return errors;
}

bool all_choices_completed(const Json& completion) {
  if (!completion.is_object()) return false;
  const auto choices = completion.find("choices");
  if (choices == completion.end() || !choices->is_array()) return false;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return false;
    const auto finish = choice.find("finish_reason");
    if (finish == choice.end() || !finish->is_string()) return false;
    const auto& reason = finish->get_ref<const std::string&>();
    if (reason != "stop" && reason != "tool_calls") return false;
  }
  return true;
}

GatewayError contract_failure_error(const OutputContract& contract, GatewayError error) {
  if (!contract_is_active(contract)) return error;
  if (error.kind == GatewayError::Kind::ProviderError || error.kind == GatewayError::Kind::Stream) {
    error.text = std::string(kContractFailedText);
  }
  return error;
}

GatewayError contract_unsatisfied_error() { return GatewayError::provider_error(502, std::string(kContractUnsatisfiedText)); }

void merge_usage(Json& total, const Json& completion) {
  if (!total.is_object()) total = Json::object();
  if (!completion.is_object()) return;
  const auto usage_it = completion.find("usage");
  if (usage_it == completion.end() || !usage_it->is_object()) return;
  const Json& usage = *usage_it;
  static constexpr std::string_view kCounters[] = {"prompt_tokens",         "completion_tokens",  "total_tokens",
                                                   "cache_read_tokens",     "cache_write_tokens", "uncached_input_tokens",
                                                   "reasoning_tokens"};
  const auto non_negative = [](const Json& v) -> std::optional<std::uint64_t> {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
  };
  for (const auto name : kCounters) {
    const auto it = usage.find(name);
    if (it == usage.end()) continue;
    const auto add = non_negative(*it);
    if (!add) continue;
    std::uint64_t sum = *add;
    if (const auto own = total.find(name); own != total.end()) {
      if (const auto held = non_negative(*own)) sum = model::add_saturating(*held, *add);
    }
    total[std::string(name)] = sum;
  }
  if (const auto cost = usage.find("cost"); cost != usage.end() && cost->is_number()) {
    const double add = cost->get<double>();
    if (std::isfinite(add) && add >= 0.0) {
      double held = 0.0;
      if (const auto own = total.find("cost"); own != total.end() && own->is_number()) held = own->get<double>();
      total["cost"] = held + add;
    }
  }
  if (const auto byok = usage.find("is_byok"); byok != usage.end() && byok->is_boolean()) {
    total["is_byok"] = byok->get<bool>();
  }
}

std::vector<std::string> completion_to_chunk(Json completion) {
  if (completion.is_object()) {
    completion["object"] = "chat.completion.chunk";
    if (const auto choices = completion.find("choices"); choices != completion.end() && choices->is_array()) {
      for (auto& choice : *choices) {
        if (!choice.is_object()) continue;
        const auto message = choice.find("message");
        if (message == choice.end()) continue;
        Json delta = std::move(*message);
        choice.erase("message");
        choice["delta"] = std::move(delta);
      }
    }
  }
  std::vector<std::string> items;
  items.push_back(json::to_json_string(completion));
  return items;
}

}  // namespace corvane::reasoning
