// The answer side of the native chat conversions: the native answer, its usage, and the model list.
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "catalog/builtin.hpp"
#include "catalog/global.hpp"
#include "dispatch/convert.hpp"
#include "json/lookup.hpp"
#include "platform/uuid.hpp"
#include "reasoning/reasoning_text.hpp"
#include "usage/usage.hpp"

namespace corvane::dispatch {
namespace {

using nlohmann::json;

const json kNull;

// The member, or null when absent or when `value` is no object.
const json& member(const json& value, std::string_view name) { return corvane::json::member_or_null(value, name); }

std::optional<std::string> text_member(const json& value, std::string_view name) {
  const std::string* text = corvane::json::text_member(value, name);
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::int64_t> signed_seconds(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "chat_" and 32 hex digits. Should the system generator fail, an answer still needs an id: it is a label for
// the client, not a secret, so the standard library's source serves then.
std::string new_chat_id() {
  if (auto uuid = platform::uuid_v4()) return "chat_" + uuid->hex();
  std::random_device source;
  std::mt19937_64 mix((static_cast<std::uint64_t>(source()) << 32) ^ source() ^
                      static_cast<std::uint64_t>(now_seconds()));
  const std::uint64_t high = (mix() & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  const std::uint64_t low = (mix() & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  return fmt::format("chat_{:016x}{:016x}", high, low);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

model::Usage chat_usage_from_json(const json& usage) {
  model::Usage out;
  if (!usage.is_object()) return out;
  // Every field is found in one walk over the members: a lookup per field cost more than the rest of this.
  enum Field : std::size_t {
    kIn, kOut, kTotal, kReasoning, kDetails, kUncached, kCacheRead, kCacheWrite, kCost, kSource
  };
  static constexpr std::array<std::string_view, 10> kNames{
      "prompt_tokens",         "completion_tokens", "total_tokens",       "reasoning_tokens",
      "completion_tokens_details", "uncached_input_tokens", "cache_read_tokens", "cache_write_tokens",
      "cost_usd",              "cost_source"};
  std::array<const json*, kNames.size()> found{};
  for (const auto& [name, value] : usage.get_ref<const json::object_t&>()) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) {
        found[i] = &value;
        break;
      }
    }
  }
  const auto field = [&](Field f) -> const json& { return found[f] != nullptr ? *found[f] : kNull; };
  const auto count = [&](Field f) { return usage::usage_count(field(f)); };
  out.input_tokens = count(kIn).value_or(0);
  out.output_tokens = count(kOut).value_or(0);
  out.total_tokens = count(kTotal).value_or(saturating_add(out.input_tokens, out.output_tokens));
  if (found[kReasoning] != nullptr) {
    out.reasoning_tokens = count(kReasoning).value_or(0);
  } else {
    out.reasoning_tokens = usage::usage_count(member(field(kDetails), "reasoning_tokens")).value_or(0);
  }
  out.uncached_input_tokens = count(kUncached).value_or(0);
  out.cache_read_tokens = count(kCacheRead).value_or(0);
  out.cache_write_tokens = count(kCacheWrite).value_or(0);
  if (const json& cost = field(kCost); cost.is_number()) out.cost_usd = cost.get<double>();
  if (const json& source = field(kSource); source.is_string()) out.cost_source = source.get<std::string>();
  return out;
}

model::ChatResponse chat_response_from_json(const json& answer, std::string_view provider, std::uint64_t latency_ms) {
  const json& choices = member(answer, "choices");
  const json& choice = choices.is_array() && !choices.empty() ? choices.front() : kNull;
  const json& message = member(choice, "message");

  model::ChatResponse out;
  if (auto at = signed_seconds(member(answer, "created_at"))) {
    out.created_at = *at;
  } else if (auto created = signed_seconds(member(answer, "created"))) {
    out.created_at = *created;
  } else {
    out.created_at = now_seconds();
  }
  out.finish_reason = text_member(choice, "finish_reason");
  out.served_model = text_member(answer, "x-corvane-served-model");
  if (auto id = text_member(answer, "id"); id && !id->empty()) {
    out.id = std::move(*id);
  } else {
    out.id = new_chat_id();
  }
  out.model = text_member(answer, "model").value_or(std::string());
  out.provider = std::string(provider);

  out.message.role = "assistant";
  out.message.refusal = text_member(message, "refusal");
  out.message.content = member(message, "content");
  if (const json& calls = member(message, "tool_calls"); !calls.is_null()) out.message.tool_calls = calls;
  if (const json* reasoning = corvane::json::object_member(message, "reasoning")) out.message.reasoning = *reasoning;
  if (const json* output = corvane::json::object_member(message, "responses_output")) {
    out.message.responses_output = *output;
  }
  if (std::string text = reasoning::reasoning_text(message); !text.empty()) out.reasoning = std::move(text);

  out.usage = chat_usage_from_json(member(answer, "usage"));
  out.latency_ms = latency_ms;
  return out;
}

model::ModelsList build_models_list(std::span<const std::string_view> providers) {
  model::ModelsList out;
  for (const catalog::BuiltinModel* entry : catalog::builtin_models(providers)) {
    std::int64_t created = 0;
    if (const auto found = catalog::catalog_resolve(entry->id); found && found->release_date) {
      const std::chrono::sys_days day{*found->release_date};
      created = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch()).count();
    }
    out.data.push_back({std::string(entry->id), "model", created, std::string(entry->provider)});
    out.models.push_back({std::string(entry->id), std::string(entry->provider), std::string(entry->model)});
  }
  return out;
}

}  // namespace corvane::dispatch
