#pragma once
// The process-wide table of configured providers and the resolution of model strings. Built once from the
// environment, the ChatGPT token file and the configured routes, then shared read-only without a lock.
//
// A model string is a named route ("route/<name>"), a catalogue id, a "provider/model" pair, or a bare model name
// that a prefix rule assigns to a provider.
#include <cstddef>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/document.hpp"
#include "gateway/breaker.hpp"
#include "gateway/gateway_error.hpp"
#include "providers/provider.hpp"

namespace corvane::providers {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct ProviderRegistry {
  TextMap<std::shared_ptr<const Provider>> providers;
  TextMap<std::string> aliases;  // consulted first by resolution; nothing fills it yet
  std::shared_ptr<gateway::CircuitBreaker> breaker;
  std::map<std::string, config::Route, std::less<>> routes;  // ascending byte order of the names
  bool shared_client = true;  // hand out the process-wide upstream client
};

// A second source of credentials beside the environment.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<std::string> api_key(std::string_view provider) const = 0;
  virtual std::optional<std::string> base_url(std::string_view provider) const = 0;
};

// Answers nothing to both questions.
class EmptyKeySource final : public KeySource {
 public:
  std::optional<std::string> api_key(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> base_url(std::string_view) const override { return std::nullopt; }
};

// A variable's value; nothing when it is absent (or, for the process environment, not UTF-8).
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env_lookup();

enum class KeyOrigin { Environment, KeySource };
struct ProviderKey {
  std::string key;  // as given, untrimmed; a secret
  KeyOrigin origin = KeyOrigin::Environment;
};

// <NAME>_API_KEY from the environment when it is not blank after trimming, else the key source's key under the
// same test, else nothing.
std::optional<ProviderKey> provider_api_key(std::string_view provider, const EnvLookup& env, const KeySource& keys);

// Empty, with a new breaker from breaker_settings_from_env and the shared-client flag set.
ProviderRegistry provider_registry_new();
// Stores the provider under `name`, replacing any provider of that name.
void register_provider(ProviderRegistry& registry, std::string name, std::shared_ptr<const Provider> provider);

// Never fails: what is missing or unusable is left out. Warnings (never a secret) go to `warnings`: a key holding
// control characters, a CORVANE_<NAME>_BASE_URL that is not a usable base.
ProviderRegistry build_provider_registry(const KeySource& keys, const EnvLookup& env, bool include_local,
                                         std::ostream& warnings);
ProviderRegistry build_provider_registry(const KeySource& keys, const EnvLookup& env, bool include_local);
// build_provider_registry over the process environment with local sources, then the catalogue's background refresh.
ProviderRegistry provider_registry_from_env();

// The registered names, in the map's (unspecified) order.
std::vector<std::string_view> provider_names(const ProviderRegistry& registry);
GatewayResult<const Provider*> provider_by_name(const ProviderRegistry& registry, std::string_view name);

// Nothing when the string is no "route/" string; the route; or the 400 errors of unknown and chained routes.
GatewayResult<const config::Route*> named_route_target(const ProviderRegistry& registry, std::string_view model);

struct ModelTarget {
  std::string provider;
  std::string model;

  bool operator==(const ModelTarget&) const = default;
};

// Split at the first "/", or by prefix of a bare name: "gpt", "o1", "o3", "o4" → openai, "claude" → anthropic,
// "gemini" → gemini, "grok" → xai (compared in lower case, the model kept as written).
GatewayResult<ModelTarget> split_model_string(std::string_view model, const TextMap<std::string>& aliases);

// Route, then catalogue (a broken catalogue configuration fails every string with 400), then split_model_string.
GatewayResult<ModelTarget> resolve_model_target(const ProviderRegistry& registry, std::string_view model);

struct ResolvedProvider {
  std::shared_ptr<const Provider> provider;
  std::string model;
};
struct ResolvedProviderRef {
  const Provider* provider = nullptr;  // borrowed from the registry
  std::string model;
};
GatewayResult<ResolvedProvider> resolve_provider(const ProviderRegistry& registry, std::string_view model);
GatewayResult<ResolvedProviderRef> resolve_provider_ref(const ProviderRegistry& registry, std::string_view model);
// The provider resolve_provider_ref finds, or nullptr where it fails (no error is built).
const Provider* resolved_provider_or_null(const ProviderRegistry& registry, std::string_view model);

// Nothing when the request needs no change (its "model" is no string or names no route); otherwise a copy with the
// route's other members added where the request has no member of that name, and "model" set to the route's model.
GatewayResult<std::optional<nlohmann::json>> resolve_request_model(const ProviderRegistry& registry,
                                                                   const nlohmann::json& request);

}  // namespace corvane::providers
