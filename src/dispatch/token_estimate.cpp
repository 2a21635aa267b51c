/*
 * Works out an upper figure for the tokens of one request from its JSON body. The wire number
 * decides which members are read: one output limit for 0 and 1, two spellings in order for 2, and
 * the camel-case and snake-case forms of the nested settings for 3. Without a limit in the body,
 * the catalogue is asked and then a fixed figure per provider. The larger of limit and thinking
 * budget is multiplied by the number of choices and added to the prompt share, with every step
 * saturating rather than wrapping round.
 */
#include "dispatch/token_estimate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "catalog/global.hpp"

namespace corvane::dispatch {
namespace {

using Json = nlohmann::json;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A non-negative integer can be stored as signed when it was set by code instead of parsed, hence
// the second test. Negative numbers, fractions such as 1.0 and texts are no count.
std::optional<std::uint64_t> as_count(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The member at `path`, followed through objects; nullptr when any step is missing.
const Json* at_path(const Json& body, std::initializer_list<std::string_view> path) {
  const Json* node = &body;
  for (std::string_view name : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

constexpr std::array<std::string_view, 2> kGen = {"generationConfig", "generation_config"};

// Every G / leaf path that exists, camel-case first at each level.
std::vector<const Json*> gen_paths(const Json& body, std::array<std::string_view, 2> leaf) {
  std::vector<const Json*> out;
  for (auto g : kGen) {
    for (auto l : leaf) {
      if (const Json* v = at_path(body, {g, l})) out.push_back(v);
    }
  }
  return out;
}

// Collects all eight spellings, since either name may be used at each of the three levels. The
// pointers lead into `body` and hold only while it is unchanged.
std::vector<const Json*> gen_thinking_paths(const Json& body) {
  std::vector<const Json*> out;
  for (auto g : kGen) {
    for (std::string_view t : {"thinkingConfig", "thinking_config"}) {
      for (std::string_view b : {"thinkingBudget", "thinking_budget"}) {
        if (const Json* v = at_path(body, {g, t, b})) out.push_back(v);
      }
    }
  }
  return out;
}

// For wire 2 the order of the two names matters: the estimate takes the first that holds a count.
std::vector<const Json*> max_output_members(const Json& body, std::uint8_t wire) {
  std::vector<const Json*> out;
  auto add = [&](std::string_view name) {
    if (const Json* v = at_path(body, {name})) out.push_back(v);
  };
  switch (wire) {
    case 0: add("max_tokens"); break;
    case 1: add("max_output_tokens"); break;
    case 2:
      add("max_completion_tokens");
      add("max_tokens");
      break;
    default: out = gen_paths(body, {"maxOutputTokens", "max_output_tokens"}); break;
  }
  return out;
}

// A known written size spares writing the body out again. The division rounds down: 4003 bytes
// give 1000 tokens.
std::uint64_t prompt_part(const Json& body, std::optional<std::size_t> written_size) {
  if (written_size) return static_cast<std::uint64_t>(*written_size) / 4;
  try {
    return static_cast<std::uint64_t>(body.dump().size()) / 4;
  } catch (...) {
    // Text that cannot be written as JSON (invalid UTF-8): the largest cost.
    return kU64Max;
  }
}

std::uint64_t provider_default(std::string_view provider) {
  if (provider == "openai" || provider == "chatgpt" || provider == "xai") return 128000;
  if (provider == "gemini") return 65536;
  if (provider == "anthropic") return 8192;
  if (provider == "openrouter") return 1048576;
  return 1024;
}

// The qualified name is tried first, so an entry for this provider wins over one under the bare
// model id.
std::optional<std::uint64_t> catalogue_maximum(const MaxOutputLookup& lookup, std::string_view provider,
                                               std::string_view model) {
  std::string joined;
  joined.reserve(provider.size() + 1 + model.size());
  joined.append(provider).append("/").append(model);
  if (auto v = lookup(joined)) return v;
  return lookup(model);
}

// The division tests for overflow before multiplying, and the zero test keeps it from dividing by
// zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kU64Max / a) return kU64Max;
  return a * b;
}

}  // namespace

MaxOutputLookup catalog_max_output_lookup() {
  return [](std::string_view model) -> std::optional<std::uint64_t> {
    auto found = catalog::catalog_resolve(model);
    if (!found) return std::nullopt;
    if (!found->max_output_tokens) return std::nullopt;
    return *found->max_output_tokens;
  };
}

std::uint32_t estimate_request_tokens(const AttemptRequest& request, const MaxOutputLookup& lookup) {
  const Json& body = request.body;
  const AttemptDescriptor& d = request.descriptor;
  // Wire numbers above 3 are read like 3.
  const std::uint8_t wire = std::min<std::uint8_t>(d.wire, 3);

  // A null limit counts as absent, but a limit of any other wrong type settles the answer before
  // the body is written out for its size. All the spellings are checked, even one that a valid
  // earlier spelling would outrank.
  const auto maxima = max_output_members(body, wire);
  for (const Json* v : maxima) {
    if (!v->is_null() && !as_count(*v)) return kEstimateCeiling;
  }
  const std::uint64_t prompt = prompt_part(body, request.body_text_size);

  std::optional<std::uint64_t> explicit_max;
  // With limits of 100 and 500, wire 2 takes 100, its first name, while wire 3 takes 500, the
  // largest. A limit of 0 still counts as given and keeps the defaults below from being used.
  for (const Json* v : maxima) {
    auto count = as_count(*v);
    if (!count) continue;
    if (wire != 3) {
      explicit_max = count;
      break;
    }
    explicit_max = std::max(explicit_max.value_or(0), *count);
  }

  // A thinking budget of the wrong type counts as 0 here; unlike a wrong limit, it does not raise
  // the estimate to the ceiling.
  std::uint64_t thinking = 0;
  if (wire == 3) {
    for (const Json* v : gen_thinking_paths(body)) {
      if (auto count = as_count(*v)) thinking = std::max(thinking, *count);
    }
  } else {
    const Json* v = wire == 0 ? at_path(body, {"thinking", "budget_tokens"}) : at_path(body, {"reasoning", "max_tokens"});
    if (v) thinking = as_count(*v).value_or(0);
  }

  std::uint64_t default_max = 0;
  if (!explicit_max) {
    if (auto found = catalogue_maximum(lookup, d.provider, d.model)) {
      default_max = *found;
    } else {
      default_max = provider_default(d.provider);
      if (d.provider == "openrouter") {
        // Entries that are not texts are passed over, and one the catalogue does not know counts
        // as 1048576, so the list can raise the default but never lower it.
        if (const Json* models = at_path(body, {"models"}); models && models->is_array()) {
          for (const Json& entry : *models) {
            if (!entry.is_string()) continue;
            default_max = std::max(default_max,
                                   catalogue_maximum(lookup, "openrouter", entry.get_ref<const std::string&>())
                                       .value_or(1048576));
          }
        }
      }
    }
  }

  // The largest count is used, not the product: "n" 2 with "best_of" 5 gives 5. Wires 0 and 1 keep
  // 1.
  std::uint64_t multiplier = 1;
  std::vector<const Json*> counts;
  if (wire == 2) {
    for (std::string_view name : {"n", "best_of", "bestOf"}) {
      if (const Json* v = at_path(body, {name})) counts.push_back(v);
    }
  } else if (wire == 3) {
    counts = gen_paths(body, {"candidateCount", "candidate_count"});
  }
  for (const Json* v : counts) {
    auto count = as_count(*v);
    if (!count || *count == 0) return kEstimateCeiling;
    multiplier = std::max(multiplier, *count);
    if (multiplier == kU64Max) return kEstimateCeiling;
  }

  // Thinking is taken as part of the output, not added to it. On wire 3, a limit of 1000, a
  // thinking budget of 4000, 2 candidates and a body of 4003 bytes give 4000 * 2 + 1000 = 9000.
  std::uint64_t output = std::max(explicit_max.value_or(default_max), thinking);
  output = saturating_mul(output, multiplier);
  // Compared by subtraction, because the sum itself could wrap round to a small number.
  std::uint64_t estimate = output > kU64Max - prompt ? kU64Max : output + prompt;
  if (estimate == 0) estimate = 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(estimate, kEstimateCeiling));
}

}  // namespace corvane::dispatch
