#include "dispatch/send/attempt_usage.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "catalog/global.hpp"
#include "catalog/pricing.hpp"

namespace corvane::dispatch::send {

using nlohmann::json;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> as_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> count_at(const json& source, const char* pointer) {
  const json::json_pointer p(pointer);
  if (!source.is_object() || !source.contains(p)) return std::nullopt;
  return as_count(source.at(p));
}

std::uint64_t member_count(const json& obj, const char* name) {
  const auto it = obj.find(name);
  if (it == obj.end()) return 0;
  return as_count(*it).value_or(0);
}

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

void resolve_cache_tokens(const json& source, json& target) {
  struct Row {
    const char* cache_read;
    const char* input;
    bool input_includes_cached;
  };
  static constexpr std::array<Row, 6> kRows{{
      {"/cache_read_tokens", "/prompt_tokens", true},
      {"/cache_read_input_tokens", "/input_tokens", false},
      {"/input_tokens_details/cached_tokens", "/input_tokens", true},
      {"/prompt_tokens_details/cached_tokens", "/prompt_tokens", true},
      {"/cachedContentTokenCount", "/promptTokenCount", true},
      {"/prompt_cache_hit_tokens", "/prompt_tokens", true},
  }};
  if (!target.is_object()) target = json::object();
  std::optional<std::uint64_t> cache_read;
  const Row* row = nullptr;
  for (const auto& r : kRows) {
    if ((cache_read = count_at(source, r.cache_read))) {
      row = &r;
      break;
    }
  }
  std::uint64_t cache_write = 0;
  for (const char* p :
       {"/cache_write_tokens", "/cache_creation_input_tokens", "/prompt_tokens_details/cache_write_tokens"}) {
    if (auto c = count_at(source, p)) {
      cache_write = *c;
      break;
    }
  }
  std::uint64_t uncached = 0;
  if (row != nullptr) {
    const std::uint64_t input = count_at(source, row->input).value_or(0);
    uncached = row->input_includes_cached ? (*cache_read > input ? 0 : input - *cache_read) : input;
  } else {
    for (const char* p : {"/input_tokens", "/prompt_tokens", "/promptTokenCount"}) {
      if (auto c = count_at(source, p)) {
        uncached = *c;
        break;
      }
    }
  }
  target["cache_read_tokens"] = cache_read.value_or(0);
  target["cache_write_tokens"] = cache_write;
  target["uncached_input_tokens"] = uncached;
}

// The source member's value whatever its type, or the count 0 when it is absent.
json clone_or_zero(const json& usage, const char* name) {
  const auto it = usage.find(name);
  return it == usage.end() ? json(std::uint64_t{0}) : *it;
}

bool valid_charge(const json& v) { return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0.0; }

std::optional<double> compute_cost(const json& usage, const catalog::Cost& prices) {
  const std::uint64_t cache_read = member_count(usage, "cache_read_tokens");
  const std::uint64_t cache_write = member_count(usage, "cache_write_tokens");
  std::uint64_t input = 0;
  if (auto c = count_at(usage, "/uncached_input_tokens")) input = *c;
  else if (auto p = count_at(usage, "/prompt_tokens")) input = *p;
  const std::uint64_t output = member_count(usage, "completion_tokens");
  if (cache_read == 0 && cache_write == 0 && input == 0 && output == 0) return std::nullopt;
  std::optional<double> largest;
  for (const auto& p : {prices.input, prices.output, prices.cache_read, prices.cache_write}) {
    if (p && !std::isnan(*p) && (!largest || *p > *largest)) largest = *p;
  }
  double total = 0.0;
  for (auto [tokens, price] : {std::pair{input, prices.input}, std::pair{output, prices.output},
                               std::pair{cache_read, prices.cache_read}, std::pair{cache_write, prices.cache_write}}) {
    if (tokens == 0) continue;
    const auto used = price ? price : largest;
    if (!used) return std::nullopt;
    total += *used * static_cast<double>(tokens) / 1'000'000.0;
  }
  return total;
}

std::optional<double> catalog_cost(std::string_view provider, std::string_view model, const json& usage) {
  std::string qualified(provider);
  qualified += '/';
  qualified += model;
  auto found = catalog::catalog_resolve(qualified);
  if (!found || !found->cost) found = catalog::catalog_resolve(model);
  if (!found) return std::nullopt;
  std::uint64_t prompt = 0;
  if (auto u = count_at(usage, "/uncached_input_tokens")) {
    prompt = *u;
    if (auto c = count_at(usage, "/cache_read_tokens")) prompt = add_sat(prompt, *c);
    if (auto c = count_at(usage, "/cache_write_tokens")) prompt = add_sat(prompt, *c);
  } else {
    prompt = count_at(usage, "/prompt_tokens").value_or(0);
  }
  const auto prices = catalog::model_pricing(*found, prompt);
  if (!prices) return std::nullopt;
  return compute_cost(usage, *prices);
}

}  // namespace

std::optional<CanonicalUsage> canonical_usage(model::WireFormat wire, const json& usage, bool from_answer) {
  using model::WireFormat;
  const char* in = "/prompt_tokens";
  const char* out = "/completion_tokens";
  if (wire == WireFormat::anthropic_messages || wire == WireFormat::openai_responses) {
    in = "/input_tokens";
    out = "/output_tokens";
  } else if (wire == WireFormat::google_generate_content) {
    in = "/promptTokenCount";
    out = "/candidatesTokenCount";
  }
  if (!usage.is_object()) return std::nullopt;
  CanonicalUsage result;
  result.from_answer = from_answer;
  result.counts_present = count_at(usage, in).has_value() && count_at(usage, out).has_value();
  json copy = usage;
  switch (wire) {
    case WireFormat::anthropic_messages: {
      copy["prompt_tokens"] = member_count(usage, "input_tokens");
      copy["completion_tokens"] = member_count(usage, "output_tokens");
      std::uint64_t total = 0;
      for (const char* m : {"input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"})
        total = add_sat(total, member_count(usage, m));
      copy["total_tokens"] = total;
      break;
    }
    case WireFormat::openai_responses:
      copy["prompt_tokens"] = clone_or_zero(usage, "input_tokens");
      copy["completion_tokens"] = clone_or_zero(usage, "output_tokens");
      copy["total_tokens"] = clone_or_zero(usage, "total_tokens");
      if (const auto it = usage.find("output_tokens_details"); it != usage.end()) {
        copy["completion_tokens_details"] = *it;
        if (it->is_object() && it->contains("reasoning_tokens")) copy["reasoning_tokens"] = (*it)["reasoning_tokens"];
      }
      break;
    case WireFormat::openai_chat:
      break;
    case WireFormat::google_generate_content:
      copy["prompt_tokens"] = clone_or_zero(usage, "promptTokenCount");
      copy["completion_tokens"] = clone_or_zero(usage, "candidatesTokenCount");
      copy["total_tokens"] = clone_or_zero(usage, "totalTokenCount");
      break;
  }
  resolve_cache_tokens(usage, copy);
  auto is_zero = [&](const char* m) { return as_count(copy[m]) == std::optional<std::uint64_t>(0); };
  result.all_zero = result.counts_present && is_zero("prompt_tokens") && is_zero("completion_tokens") &&
                    is_zero("cache_read_tokens") && is_zero("cache_write_tokens");
  result.usage = std::move(copy);
  return result;
}

std::optional<CanonicalUsage> usage_from_response(const gateway::ReplayScope& target, const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const char* member = target.wire == model::WireFormat::google_generate_content ? "usageMetadata" : "usage";
  const auto it = answer.find(member);
  if (it == answer.end()) return std::nullopt;
  return canonical_usage(target.wire, *it, true);
}

void attach_cost(std::string_view provider, std::string_view model, json& answer) {
  if (!answer.is_object()) return;
  const auto it = answer.find("usage");
  if (it == answer.end() || !it->is_object()) return;
  json& usage = *it;
  std::optional<double> amount;
  std::string source = "catalog";
  if (const auto c = usage.find("cost"); c != usage.end() && valid_charge(*c)) {
    amount = c->get<double>();
    source = "provider";
  } else {
    amount = catalog_cost(provider, model, usage);
    if (const auto f = usage.find("provider_cost_floor_usd"); f != usage.end() && valid_charge(*f)) {
      const double floor = f->get<double>();
      if (!amount || floor > *amount) {
        amount = floor;
        source = "provider_floor";
      }
    }
  }
  usage["cost_usd"] = amount ? json(*amount) : json(nullptr);
  usage["cost_source"] = source;
}

void attach_usage_cost(const gateway::ReplayScope& target, json& usage) {
  json wrapper = json::object();
  wrapper["usage"] = std::move(usage);
  usage = nullptr;
  attach_cost(target.provider, target.model, wrapper);
  const auto it = wrapper.find("usage");
  usage = it == wrapper.end() ? json(nullptr) : std::move(*it);
}

}  // namespace corvane::dispatch::send
