/*
 * Ties each cloud provider's name to a built-in address and an override variable in one table,
 * which all lookups search through find_cloud. An override is read from the environment on each
 * call and must pass validated_base_url, while the built-in addresses are returned without that
 * check. configured_base_url reports a refused override, and default_base_url hides it behind the
 * built-in address.
 */
#include "providers/base_url.hpp"

#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "client/http_types.hpp"
#include "platform/env.hpp"
#include "platform/loopback.hpp"

namespace corvane::providers {
namespace {

struct CloudBase {
  std::string_view provider;
  std::string_view builtin;
  std::string_view variable;
};

constexpr std::array<CloudBase, 5> kCloudBases = {{
    {"openai", "https://api.openai.com/v1", "CORVANE_OPENAI_BASE_URL"},
    {"anthropic", "https://api.anthropic.com/v1", "CORVANE_ANTHROPIC_BASE_URL"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta", "CORVANE_GEMINI_BASE_URL"},
    {"xai", "https://api.x.ai/v1", "CORVANE_XAI_BASE_URL"},
    {"openrouter", "https://openrouter.ai/api/v1", "CORVANE_OPENROUTER_BASE_URL"},
}};

// The match is exact, so "OpenAI" finds nothing. The pointer leads into the constant table and
// never dangles.
const CloudBase* find_cloud(std::string_view provider) {
  for (const auto& base : kCloudBases)
    if (base.provider == provider) return &base;
  return nullptr;
}


}  // namespace

std::optional<std::string> validated_base_url(std::string_view text) {
  // Blanks and control characters never belong in an address handed to the HTTP client.
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  if (url.has_userinfo() && !url.encoded_userinfo().empty()) return std::nullopt;
  // Even a bare "?" or "#" counts: a path appended to such a base would land in the query or
  // fragment.
  if (url.has_query() || url.has_fragment()) return std::nullopt;
  const std::string scheme = url.scheme();
  if (json::ascii_iequals(scheme, "https")) return std::string(text);
  if (json::ascii_iequals(scheme, "http") && platform::is_loopback_host(url)) return std::string(text);
  return std::nullopt;
}

std::string_view builtin_base_url(std::string_view provider) {
  const auto* base = find_cloud(provider);
  return base ? base->builtin : std::string_view{};
}

std::string_view base_url_variable(std::string_view provider) {
  const auto* base = find_cloud(provider);
  return base ? base->variable : std::string_view{};
}

std::expected<std::string, BaseUrlRefused> configured_base_url(std::string_view provider) {
  const auto* base = find_cloud(provider);
  // An unknown provider is a success with an empty address, so callers must test for empty as well
  // as for an error.
  if (base == nullptr) return std::string();
  auto value = platform::env_get(base->variable);
  if (!value || value->empty()) return std::string(base->builtin);
  if (auto valid = validated_base_url(*value)) return std::move(*valid);
  return std::unexpected(BaseUrlRefused{std::string(base->variable)});
}

std::string default_base_url(std::string_view provider) {
  auto base = configured_base_url(provider);
  // The fallback runs only for a refused override, so the provider is known and the built-in
  // address is not empty.
  return base ? std::move(*base) : std::string(builtin_base_url(provider));
}

}  // namespace corvane::providers
