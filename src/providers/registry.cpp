/*
 * Builds the set of configured providers and turns a model string into a provider and an upstream
 * model id. Building reads keys and base URLs from the environment and a key source, warns about
 * unusable settings and leaves that provider out instead of failing the whole registry. Resolving
 * goes through a fixed order: named route, alias, catalog entry, explicit "provider/" prefix, then
 * well-known model name prefixes. The public resolve functions share that path and differ in what
 * they hand back: a target, a shared owner, a borrowed pointer or null. Views and raw pointers
 * they return or use on the way point into the registry, which must outlive them.
 */
#include "providers/registry.hpp"

#include <filesystem>
#include <iostream>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "catalog/global.hpp"
#include "catalog/refresh.hpp"
#include "config/file.hpp"
#include "json/lookup.hpp"
#include "json/utf8.hpp"
#include "gateway/secret_mask.hpp"
#include "platform/env.hpp"
#include "providers/anthropic.hpp"
#include "providers/base_url.hpp"
#include "providers/chatgpt/provider.hpp"
#include "providers/gemini.hpp"
#include "providers/openai_family.hpp"

namespace corvane::providers {

using gateway::breaker_settings_from_env;
using gateway::debug_list;
using gateway::GatewayError;
using gateway::make_circuit_breaker;

namespace {

// Each name here is also the registry key and, in upper case, the stem of its key variable: "xai"
// reads XAI_API_KEY. A name added here needs its own branch in cloud_provider, whose last return
// takes whatever is left.
constexpr std::string_view kCloudProviders[] = {"openai", "anthropic", "gemini", "xai", "openrouter"};
constexpr std::string_view kLocalEngines[] = {"vllm", "sglang"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Decodes one UTF-8 sequence; the caller has checked the text is UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The lead byte gives the length and the top bits, and each continuation byte adds six more. For
  // C2 A0: length 2, 0xC2 & 0x1F = 2, then (2 << 6) | 0x20 = 0xA0, the no-break space.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Empty, or nothing but white space.
bool blank(std::string_view text) {
  // Decoding needs valid UTF-8, so other bytes are not examined: such text counts as blank only if
  // it is empty, which valid text already covers. A key of invalid bytes is therefore "not blank"
  // and is kept by provider_api_key.
  if (!json::is_valid_utf8(text)) return text.empty();
  for (std::size_t i = 0; i < text.size();)
    if (!unicode_white_space(next_code_point(text, i))) return false;
  return true;
}

// A key becomes part of a header value: CR, LF, NUL and the other controls have no place in one.
bool has_control_characters(std::string_view text) {
  for (char c : text) {
    // The unsigned cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
    // fall below 0x20 and be taken for controls.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

std::shared_ptr<const Provider> cloud_provider(std::string_view name, std::string key, std::string base) {
  if (name == "openai") return std::make_shared<OpenAiProvider>(std::move(key), std::move(base));
  if (name == "anthropic") return std::make_shared<AnthropicProvider>(std::move(key), std::move(base));
  if (name == "gemini") return std::make_shared<GeminiProvider>(std::move(key), std::move(base));
  if (name == "xai") return std::make_shared<XaiProvider>(std::move(key), std::move(base));
  return std::make_shared<OpenRouterProvider>(std::move(key), std::move(base));
}

void add_cloud_providers(ProviderRegistry& registry, const KeySource& keys, const EnvLookup& env,
                         std::ostream& warnings) {
  for (std::string_view name : kCloudProviders) {
    // Both places may hold a key for the provider; an upstream may echo either, whichever is sent.
    if (auto stored = keys.api_key(name)) gateway::remember_secret(*stored);
    auto key = provider_api_key(name, env, keys);
    if (!key) continue;
    // Remembered before the control character check, so a key that is then rejected is still known
    // to the secret mask.
    gateway::remember_secret(key->key);
    if (has_control_characters(key->key)) {
      if (key->origin == KeyOrigin::Environment) {
        warnings << fmt::format("warning: {}_API_KEY holds control characters; {} is not configured\n",
                                ascii_upper(name), name);
      } else {
        warnings << fmt::format("warning: the stored {} API key holds control characters; {} is not configured\n",
                                name, name);
      }
      continue;
    }
    std::optional<std::string> base;
    // A base URL from the key source is used only with a key from that same source. A key from the
    // environment goes to the configured base, so it is never sent to a host that was stored for a
    // different key.
    if (key->origin == KeyOrigin::KeySource) {
      if (auto given = keys.base_url(name)) {
        base = validated_base_url(*given);
        // A stored base that does not validate drops the provider. Falling through to the
        // configured base would send the stored key to a host other than the one it was stored
        // with.
        if (!base) continue;
      }
    }
    if (!base) {
      auto configured = configured_base_url(name);
      if (!configured) {
        warnings << fmt::format(
            "warning: {} is not a usable base URL (https, or http to a loopback host, without user, query or "
            "fragment); {} is not configured\n",
            configured.error().variable, name);
        continue;
      }
      base = std::move(*configured);
    }
    register_provider(registry, std::string(name), cloud_provider(name, std::move(key->key), std::move(*base)));
  }
}

void add_local_engines(ProviderRegistry& registry, const EnvLookup& env, std::ostream& warnings) {
  for (std::string_view engine : kLocalEngines) {
    const std::string upper = ascii_upper(engine);
    auto base = env(upper + "_BASE_URL");
    // The base URL variable is what switches an engine on: for vllm, no VLLM_BASE_URL means no
    // provider, whatever the other two variables hold.
    if (!base) continue;
    std::optional<std::string> key = env(upper + "_API_KEY");
    // A key is optional for a local engine. An empty variable is treated like an unset one, so the
    // provider is built without a credential instead of with an empty one.
    if (key && key->empty()) key.reset();
    if (key) gateway::remember_secret(*key);
    if (key && has_control_characters(*key)) {
      warnings << fmt::format("warning: {}_API_KEY holds control characters; {} is not configured\n", upper, engine);
      continue;
    }
    auto wire_text = env(upper + "_WIRE");
    // Only the exact text "responses" selects the Responses wire. Unset, empty, differently cased
    // or unknown values all give the chat wire, without a warning.
    const auto wire = wire_text && *wire_text == "responses" ? model::WireFormat::openai_responses
                                                              : model::WireFormat::openai_chat;
    register_provider(registry, std::string(engine),
                      std::make_shared<OpenAiCompatProvider>(std::string(engine), std::move(*base), std::move(key),
                                                             wire));
  }
}

void add_chatgpt(ProviderRegistry& registry, std::ostream& warnings) {
  auto auth = chatgpt::chatgpt_auth_from_env();
  std::error_code ec;
  // The token file decides whether the provider exists at all, so its absence is no reason for a
  // warning. The error_code overload makes an unreadable path count as absent instead of throwing.
  if (!std::filesystem::is_regular_file(auth.token_path, ec)) return;
  // The backend receives the account's bearer token: an unusable base leaves the provider out.
  if (auto base = chatgpt::chatgpt_base_url_from_env(); !base) {
    warnings << fmt::format(
        "warning: {} is not a usable base URL (https, or http to a loopback host, without user, query or "
        "fragment); chatgpt is not configured\n",
        base.error().variable);
    return;
  }
  register_provider(registry, "chatgpt", chatgpt::chatgpt_provider_from_env(std::move(auth)));
}

// Lower-cases for the prefix rules. Only ASCII prefixes are compared, so besides ASCII letters only the two
// characters whose lower case begins with an ASCII letter matter: KELVIN SIGN (k) and CAPITAL I WITH DOT ABOVE
// (i followed by a combining dot). Other characters are kept as they are; they never match a prefix.
std::string lower_for_prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 2;
    } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += c;
    }
  }
  return out;
}

// Expects the output of lower_for_prefix; an upper-case name would match nothing. These are plain
// prefixes, so "o3-mini" and any other name that begins with "o3" both go to openai.
std::optional<std::string_view> provider_by_prefix(std::string_view lower) {
  if (lower.starts_with("gpt") || lower.starts_with("o1") || lower.starts_with("o3") || lower.starts_with("o4"))
    return "openai";
  if (lower.starts_with("claude")) return "anthropic";
  if (lower.starts_with("gemini")) return "gemini";
  if (lower.starts_with("grok")) return "xai";
  return std::nullopt;
}

}  // namespace

EnvLookup process_env_lookup() {
  // A value that is not UTF-8 reads as unset, so text that came through this lookup can go into
  // warnings, errors and JSON as it stands.
  return [](std::string_view name) -> std::optional<std::string> {
    auto value = platform::env_get(name);
    if (value && !json::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
}

std::optional<ProviderKey> provider_api_key(std::string_view provider, const EnvLookup& env, const KeySource& keys) {
  // The environment wins over the key source, but a blank variable does not hide a stored key. The
  // value is returned as found, with any surrounding white space still on it; the origin tells
  // add_cloud_providers which base URL may go with it.
  if (auto value = env(ascii_upper(provider) + "_API_KEY"); value && !blank(*value))
    return ProviderKey{std::move(*value), KeyOrigin::Environment};
  if (auto value = keys.api_key(provider); value && !blank(*value))
    return ProviderKey{std::move(*value), KeyOrigin::KeySource};
  return std::nullopt;
}

ProviderRegistry provider_registry_new() {
  ProviderRegistry registry;
  registry.breaker = make_circuit_breaker(breaker_settings_from_env());
  registry.shared_client = true;
  return registry;
}

void register_provider(ProviderRegistry& registry, std::string name, std::shared_ptr<const Provider> provider) {
  // A later registration under the same name replaces the earlier one. Holders of the shared
  // pointer keep the old provider alive, but a raw pointer from provider_by_name may dangle after
  // the replacement.
  registry.providers.insert_or_assign(std::move(name), std::move(provider));
}

ProviderRegistry build_provider_registry(const KeySource& keys, const EnvLookup& env, bool include_local,
                                         std::ostream& warnings) {
  ProviderRegistry registry = provider_registry_new();
  // Without `include_local` the registry holds cloud providers only: no config file is read, so
  // there are no named routes, and neither chatgpt nor the local engines are looked for.
  if (include_local) {
    auto config = config::load_config(warnings);
    registry.routes.insert(std::make_move_iterator(config.routes.begin()),
                           std::make_move_iterator(config.routes.end()));
    add_chatgpt(registry, warnings);
  }
  add_cloud_providers(registry, keys, env, warnings);
  if (include_local) add_local_engines(registry, env, warnings);
  return registry;
}

ProviderRegistry build_provider_registry(const KeySource& keys, const EnvLookup& env, bool include_local) {
  return build_provider_registry(keys, env, include_local, std::cerr);
}

ProviderRegistry provider_registry_from_env() {
  ProviderRegistry registry = build_provider_registry(EmptyKeySource{}, process_env_lookup(), true);
  // A catalog that failed to load is not reported here. The registry is still returned, and the
  // failure shows up as a 400 when a model is resolved.
  if (const auto& handle = catalog::catalog_global()) {
    // The refresh runs on by itself; its outcome is not awaited.
    (void)catalog::spawn_catalog_refresh(*handle);
  }
  return registry;
}

std::vector<std::string_view> provider_names(const ProviderRegistry& registry) {
  std::vector<std::string_view> names;
  names.reserve(registry.providers.size());
  // The views point at the map's own keys, so they last only as long as the registry and its
  // entries do.
  for (const auto& [name, provider] : registry.providers) names.emplace_back(name);
  return names;
}

GatewayResult<const Provider*> provider_by_name(const ProviderRegistry& registry, std::string_view name) {
  auto it = registry.providers.find(name);
  if (it == registry.providers.end() || !it->second) return std::unexpected(GatewayError::unknown_provider(std::string(name)));
  return it->second.get();
}

// Has three outcomes: null for a model without the "route/" prefix, an error for an unknown or
// chaining route, else a pointer into the registry's routes. Callers must test for the error first
// and for null second. "route/fast" looks up "fast".
GatewayResult<const config::Route*> named_route_target(const ProviderRegistry& registry, std::string_view model) {
  constexpr std::string_view kRoutePrefix = "route/";
  if (!model.starts_with(kRoutePrefix)) return nullptr;
  const std::string_view name = model.substr(kRoutePrefix.size());
  auto it = registry.routes.find(name);
  if (it == registry.routes.end()) {
    std::vector<std::string> names;
    names.reserve(registry.routes.size());
    for (const auto& [route_name, route] : registry.routes) names.push_back(route_name);
    return std::unexpected(GatewayError::provider_error(
        400, fmt::format("unknown named route: {} (configured: {})", name, debug_list(names))));
  }
  // Resolving follows one route and never loops. Without this check a target such as "route/b"
  // would be read further on as provider "route" with model "b".
  if (it->second.model.starts_with(kRoutePrefix)) {
    return std::unexpected(GatewayError::provider_error(
        400, fmt::format("named route {} targets another route; routes do not chain", name)));
  }
  return &it->second;
}

namespace {

// split_target for a name whose alias, if any, is already followed.
std::optional<ModelTarget> split_unaliased(std::string_view model) {
  // Only the first slash splits, so "openrouter/meta/llama" gives provider "openrouter" and model
  // "meta/llama". The provider part is not checked against the registry here; the callers that
  // look it up report an unknown one.
  if (const auto slash = model.find('/'); slash != std::string_view::npos)
    return ModelTarget{std::string(model.substr(0, slash)), std::string(model.substr(slash + 1))};
  if (auto provider = provider_by_prefix(lower_for_prefix(model)))
    return ModelTarget{std::string(*provider), std::string(model)};
  return std::nullopt;
}

// split_model_string's work. `model` takes its alias's place, so after a failure it is the string the error names.
std::optional<ModelTarget> split_target(std::string_view& model, const TextMap<std::string>& aliases) {
  // An alias is followed once: if its target is itself an alias, that second one is not looked up.
  // The view then points into `aliases`, which must outlive its use.
  if (auto alias = aliases.find(model); alias != aliases.end()) model = alias->second;
  return split_unaliased(model);
}

// resolve_model_target's work. A failure's error is built only when `failure` is given: a caller that drops it
// (the answer's attribution) pays for no error on the way.
std::optional<ModelTarget> model_target(const ProviderRegistry& registry, std::string_view model,
                                        GatewayError* failure) {
  // The route comes first because its target may itself be an alias or a catalog name, while an
  // alias that points to "route/..." is not followed as a route.
  auto route = named_route_target(registry, model);
  if (!route) {
    if (failure != nullptr) *failure = std::move(route.error());
    return std::nullopt;
  }
  if (*route != nullptr) model = (*route)->model;

  const auto& catalog = catalog::catalog_global();
  if (!catalog) {
    if (failure != nullptr) {
      *failure = GatewayError::provider_error(
          400, "invalid model catalog configuration: " + catalog::catalog_error_display(catalog.error()));
    }
    return std::nullopt;
  }

  std::string_view lookup = model;
  if (auto alias = registry.aliases.find(model); alias != registry.aliases.end()) lookup = alias->second;
  if (auto entry = catalog::catalog_lookup(lookup)) {
    const auto slash = lookup.find('/');
    const std::string_view named = slash == std::string_view::npos ? std::string_view{} : lookup.substr(0, slash);
    // A catalog hit counts only when the string names no provider or names the entry's own, with
    // "google" accepted for "gemini". Any other prefix is the caller's explicit choice of upstream
    // and is left to the split below, so a model asked for through openrouter stays there even if
    // the catalog lists it under its maker.
    if (slash == std::string_view::npos || named == entry->provider ||
        (named == "google" && entry->provider == "gemini")) {
      // Takes the provider and name from the entry, not from the string, so a "google/" prefix
      // comes out as the registry's "gemini".
      return ModelTarget{entry->provider, entry->name};
    }
  }
  // The alias was followed above already: split_target's lookup again would find the same.
  if (auto split = split_unaliased(lookup)) return split;
  if (failure != nullptr) *failure = GatewayError::unknown_provider(std::string(lookup));
  return std::nullopt;
}

}  // namespace

GatewayResult<ModelTarget> split_model_string(std::string_view model, const TextMap<std::string>& aliases) {
  if (auto target = split_target(model, aliases)) return std::move(*target);
  // split_target has moved `model` on to the alias's target by now, so the error names what could
  // not be split, not the alias the caller typed.
  return std::unexpected(GatewayError::unknown_provider(std::string(model)));
}

GatewayResult<ModelTarget> resolve_model_target(const ProviderRegistry& registry, std::string_view model) {
  // Each path on which model_target returns nothing fills this in first, as long as the pointer is
  // given. A new failure path there must do the same, or callers receive a default error.
  GatewayError failure;
  if (auto target = model_target(registry, model, &failure)) return std::move(*target);
  return std::unexpected(std::move(failure));
}

GatewayResult<ResolvedProvider> resolve_provider(const ProviderRegistry& registry, std::string_view model) {
  auto target = resolve_model_target(registry, model);
  if (!target) return std::unexpected(std::move(target.error()));
  auto it = registry.providers.find(target->provider);
  if (it == registry.providers.end() || !it->second)
    return std::unexpected(GatewayError::unknown_provider(std::move(target->provider)));
  // Copies the shared pointer, so the result stays usable even if the registry replaces the
  // provider or goes away; resolve_provider_ref avoids that reference count at the price of
  // borrowing.
  return ResolvedProvider{it->second, std::move(target->model)};
}

// For callers to whom a failure is no error: an unknown route, a failed catalog, an unknown name
// and an unregistered provider all give null. The pointer is borrowed from the registry.
const Provider* resolved_provider_or_null(const ProviderRegistry& registry, std::string_view model) {
  auto target = model_target(registry, model, nullptr);
  if (!target) return nullptr;
  const auto it = registry.providers.find(target->provider);
  return it != registry.providers.end() ? it->second.get() : nullptr;
}

GatewayResult<ResolvedProviderRef> resolve_provider_ref(const ProviderRegistry& registry, std::string_view model) {
  auto target = resolve_model_target(registry, model);
  if (!target) return std::unexpected(std::move(target.error()));
  auto provider = provider_by_name(registry, target->provider);
  if (!provider) return std::unexpected(std::move(provider.error()));
  return ResolvedProviderRef{*provider, std::move(target->model)};
}

GatewayResult<std::optional<nlohmann::json>> resolve_request_model(const ProviderRegistry& registry,
                                                                   const nlohmann::json& request) {
  const std::string* model = json::text_member(request, "model");
  // Nothing means the request can be used unchanged, which spares a copy in the common case of no
  // named route. A missing or non-text model also ends here and is left for later steps to judge.
  if (model == nullptr) return std::nullopt;
  auto route = named_route_target(registry, *model);
  if (!route) return std::unexpected(std::move(route.error()));
  if (*route == nullptr) return std::nullopt;
  nlohmann::json copy = request;
  // The route's extras are defaults, and the request's own members win. With extras temperature
  // 0.2 and top_p 0.9, a request that has temperature 1 keeps 1 and gains top_p 0.9. A member set
  // to null counts as present and is kept.
  for (const auto& [name, value] : (*route)->extra)
    if (!copy.contains(name)) copy[name] = value;
  // Replaces the "route/..." string with the target. The request always has a "model" at this
  // point, so an extra of that name was skipped above and cannot compete with it.
  copy["model"] = (*route)->model;
  return std::optional<nlohmann::json>(std::move(copy));
}

}  // namespace corvane::providers
