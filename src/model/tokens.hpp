#pragma once
// The OAuth tokens of a signed-in ChatGPT account, as the login file stores them under `tokens` and as the token
// endpoint's answer is read. Where the file lies and how missing values are filled belong to the ChatGPT provider.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/error.hpp"

namespace corvane::model {

struct Tokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::uint64_t> expires_at;  // Unix seconds
  std::optional<std::string> account_id;

  bool operator==(const Tokens&) const = default;
};

// Object or array ("struct Tokens", "struct Tokens with 5 elements"): `access_token` required, the rest absent
// when missing or null, other members ignored (the token answer's `expires_in`, say).
std::expected<Tokens, json::JsonError> tokens_from_json(nlohmann::json value);
// All five members, null for each absent one.
nlohmann::json tokens_to_json(const Tokens& tokens);

}  // namespace corvane::model
