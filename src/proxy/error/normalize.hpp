#pragma once
// Errors reach the proxy as texts: upstream error bodies, transport errors, our own messages, often wrapped in
// prefixes ("upstream error: ") and sometimes carrying an upstream JSON error object. Every error answer is
// rendered from the one record this file extracts from such a text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::proxy {

struct NormalizedError {
  std::string message;              // wrapping prefixes removed
  std::optional<std::string> type;  // "type" of an upstream JSON error object
  nlohmann::json code;              // "code" of an upstream JSON error object, any JSON value; null when not given
  nlohmann::json param;             // "param" of an upstream JSON error object; null when not given
  std::optional<std::uint16_t> status;  // an HTTP status found in the text (100..599 when found here)

  bool operator==(const NormalizedError&) const = default;
};

// Never fails: at worst the message is the text itself.
NormalizedError normalized_error_from_message(std::string_view text);

// {"code":C,"message":M,"param":P[,"status":S][,"type":T]}: code and param always, status and type when present.
nlohmann::json normalized_error_json(const NormalizedError& error);

// The Messages error type that the record's code stands for, when its code is one of the known strings.
std::optional<std::string_view> anthropic_error_type(const NormalizedError& error);

}  // namespace corvane::proxy
