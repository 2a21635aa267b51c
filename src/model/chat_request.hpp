#pragma once
// The canonical chat request: what every client format becomes. The native endpoints read it from the body text,
// the wire layer from the canonical request JSON value it builds. It has no writer of its own: the canonical
// request JSON is made from it member by member where the upstream attempts are prepared.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/tokenizer.hpp"
#include "model/message.hpp"
#include "model/shim_cache.hpp"

namespace corvane::model {

// Sampling settings. Every member is optional and none is range-checked here; absent is distinct from every
// value (an absent max_tokens is not 0, an absent stop list not an empty one).
struct Config {
  std::optional<std::uint64_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint64_t> top_k;
  std::optional<std::vector<std::string>> stop;
  std::optional<std::string> reasoning_effort;  // free text, given meaning where upstream requests are built
  std::optional<std::string> reasoning_mode;

  bool operator==(const Config&) const = default;
};

struct ChatRequest {
  std::string model;               // as the client wrote it; not resolved here
  std::vector<Message> messages;
  bool stream = false;
  std::optional<Config> config;
  std::optional<nlohmann::json> provider_config;  // never a present null
  std::optional<std::vector<std::string>> fallback;
  std::optional<CachePolicy> x_cache;              // JSON member "x-cache"
  std::optional<ShimConfig> x_shim;                // JSON member "x-shim"
  std::optional<nlohmann::json> response_format;  // never a present null

  bool operator==(const ChatRequest&) const = default;
};

// Object or array form ("struct ChatRequest", "struct ChatRequest with 9 elements"). `model` and `messages` are
// required, `stream` defaults to false, the rest are optional and may be left off the end of an array.
std::expected<ChatRequest, json::JsonError> chat_request_from_json(nlohmann::json value);
// The whole body: the request, then only white space.
std::expected<ChatRequest, json::JsonError> chat_request_from_text(std::string_view text);
// One request at the reader's position. A caller that wants the member path of a failure turns on the reader's
// path tracking first and asks it afterwards; one that wants a whole document calls finish() after.
std::expected<ChatRequest, json::JsonError> chat_request_from_text(json::Tokenizer& tok);
// The same read into a request the caller has just made, where it is to stay: false when it fails, the error then
// with the reader.
bool chat_request_into(json::Tokenizer& tok, ChatRequest& out);

// Object or array form of exactly seven elements ("struct Config", "struct Config with 7 elements").
std::expected<Config, json::JsonError> config_from_json(nlohmann::json value);
std::expected<Config, json::JsonError> config_from_text(json::Tokenizer& tok);

// Whether a provider request JSON has the plain shape most requests have: no members but model, messages,
// stream, the config members (max_tokens, temperature, top_p, top_k, stop, reasoning_effort, reasoning_mode) and
// an empty "x-responses-controls" object, and every message an object of exactly a string role other than "tool"
// and a string content (not empty for an "assistant"). Such a request carries no reasoning, tool calls, schemas, cache policy, shim or extension
// settings: the checks and preparation steps of the upstream build pass it unchanged, so they may be left out for it.
bool is_plain_chat_request(const nlohmann::json& request);

}  // namespace corvane::model
