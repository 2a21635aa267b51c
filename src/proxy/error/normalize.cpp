/*
 * Unwraps an error text layer by layer into one record. Each pass strips known prefixes and then,
 * if the rest is a JSON error object with a string message, takes its fields and goes on with that
 * message as the next text. Type, code and param come from the innermost object unwrapped, while a
 * status found further out stays until a deeper one replaces it. The record can then be written as
 * JSON or its code mapped to a Messages error type.
 */
#include "proxy/error/normalize.hpp"

#include <array>
#include <utility>

#include "json/bounded.hpp"
#include "platform/env.hpp"

namespace corvane::proxy {
namespace {

// Together these bound the work on a nested text to four objects and sixteen prefixes; whatever
// wrapping is left stays in the message.
constexpr int kMaxPasses = 4;
constexpr int kMaxPrefixesPerPass = 4;

constexpr std::string_view kUpstreamPrefix = "upstream error: ";
constexpr std::string_view kStreamPrefix = "stream error: ";
constexpr std::string_view kProviderPrefix = "provider error (";
constexpr std::string_view kProviderClose = "): ";

// The range also guarantees that the casts to 16 bits lose nothing.
bool plausible_status(std::uint64_t s) { return s >= 100 && s <= 599; }

// Removes up to four wrapping prefixes from the front of `text`; "provider error (S): " also yields S.
std::string_view strip_prefixes(std::string_view text, std::optional<std::uint16_t>& status) {
  // "upstream error: provider error (429): slow" takes two rounds and leaves "slow" with status
  // 429.
  for (int removed = 0; removed < kMaxPrefixesPerPass; ++removed) {
    if (text.starts_with(kUpstreamPrefix)) {
      text.remove_prefix(kUpstreamPrefix.size());
    } else if (text.starts_with(kStreamPrefix)) {
      text.remove_prefix(kStreamPrefix.size());
    } else if (text.starts_with(kProviderPrefix)) {
      const auto close = text.find(kProviderClose, kProviderPrefix.size());
      if (close == std::string_view::npos) break;
      const auto number = platform::parse_decimal_u64(
          text.substr(kProviderPrefix.size(), close - kProviderPrefix.size()));
      // A prefix with an unreadable or implausible number, such as "provider error (700): x", is
      // kept as part of the message.
      if (!number || !plausible_status(*number)) break;
      status = static_cast<std::uint16_t>(*number);
      text.remove_prefix(close + kProviderClose.size());
    } else {
      break;
    }
  }
  return text;
}

// Only an object can hold an error object; most error texts are plain, so skip the parse for those.
bool may_be_object(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

}  // namespace

NormalizedError normalized_error_from_message(std::string_view text) {
  NormalizedError out;
  out.code = nullptr;
  out.param = nullptr;
  std::string current(text);

  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::string_view stripped = strip_prefixes(current, out.status);
    // `stripped` points into `current`, so a new string is built before the old one is replaced.
    // Comparing sizes is enough, as text is only ever removed from the front.
    if (stripped.size() != current.size()) current = std::string(stripped);
    out.message = current;

    if (!may_be_object(current)) break;
    auto doc = json::parse_json(current);
    if (!doc || !doc->is_object()) break;
    const auto error_it = doc->find("error");
    if (error_it == doc->end() || !error_it->is_object() || error_it->empty()) break;
    const nlohmann::json& error = *error_it;
    const auto message_it = error.find("message");
    // An error object without a string message is not unwrapped: {"error":{"code":"x"}} becomes
    // the message as it stands, and its code is not taken.
    if (message_it == error.end() || !message_it->is_string()) break;

    current = message_it->get<std::string>();
    // Set here as well because after the last pass no further round would store the inner message.
    out.message = current;
    const auto type_it = error.find("type");
    if (type_it != error.end() && type_it->is_string()) {
      out.type = type_it->get<std::string>();
    } else {
      // Cleared so that an outer object's type is not paired with this object's code; code and
      // param fall back to null for the same reason.
      out.type.reset();
    }
    const auto code_it = error.find("code");
    out.code = code_it != error.end() ? *code_it : nlohmann::json(nullptr);
    const auto param_it = error.find("param");
    out.param = param_it != error.end() ? *param_it : nlohmann::json(nullptr);
    const auto status_it = error.find("status");
    // The unsigned test comes first because is_number_integer() is true for unsigned values too. A
    // status that is a string, a fraction or out of range leaves the earlier one in place.
    if (status_it != error.end() && status_it->is_number_unsigned()) {
      const auto s = status_it->get<std::uint64_t>();
      if (plausible_status(s)) out.status = static_cast<std::uint16_t>(s);
    } else if (status_it != error.end() && status_it->is_number_integer()) {
      const auto s = status_it->get<std::int64_t>();
      if (s >= 0 && plausible_status(static_cast<std::uint64_t>(s))) out.status = static_cast<std::uint16_t>(s);
    }
  }
  return out;
}

nlohmann::json normalized_error_json(const NormalizedError& error) {
  // The value keeps members sorted by name, which is the order this record is written in.
  nlohmann::json out = nlohmann::json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  out["param"] = error.param;
  if (error.status) out["status"] = *error.status;
  if (error.type) out["type"] = *error.type;
  return out;
}

std::optional<std::string_view> anthropic_error_type(const NormalizedError& error) {
  if (!error.code.is_string()) return std::nullopt;
  const auto& code = error.code.get_ref<const std::string&>();
  // The shortest name in the table has 12 characters ("unauthorized") and the longest 20
  // ("authentication_error"), so other lengths cannot match. A new name outside that range needs
  // these bounds widened.
  if (code.size() < 12 || code.size() > 20) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypes{{
      {"unauthorized", "authentication_error"},
      {"invalid_api_key", "authentication_error"},
      {"authentication_error", "authentication_error"},
      {"permission_error", "permission_error"},
      {"permission_denied", "permission_error"},
      {"model_not_found", "not_found_error"},
      {"not_found_error", "not_found_error"},
      {"rate_limit_error", "rate_limit_error"},
      {"rate_limit_exceeded", "rate_limit_error"},
      {"insufficient_quota", "rate_limit_error"},
  }};
  // Names match exactly, case included. The returned view refers to a literal and so does not
  // depend on the record's lifetime.
  for (const auto& [name, type] : kTypes) {
    if (code == name) return type;
  }
  return std::nullopt;
}

}  // namespace corvane::proxy
