#include "proxy/wire/responses/identity.hpp"

#include <cstddef>
#include <limits>

#include "json/bounded.hpp"
#include "json/lookup.hpp"
#include "json/write.hpp"

namespace corvane::proxy::wire::responses {

namespace {
// Only the nesting is limited: the relay has already bounded every chunk it forwards.
constexpr corvane::json::JsonBudget kIdentityChunkBudget{128, std::numeric_limits<std::size_t>::max(),
                                                         std::numeric_limits<std::size_t>::max()};
}  // namespace

std::optional<server::SseEvent> response_identity_event(std::string_view chunk) {
  auto parsed = corvane::json::json_from_str_bounded(chunk, kIdentityChunkBudget);
  if (!parsed) return std::nullopt;
  nlohmann::json data = nlohmann::json::object();
  data["created"] = corvane::json::member_or_null(*parsed, "created");
  data["id"] = corvane::json::member_or_null(*parsed, "id");
  data["model"] = corvane::json::member_or_null(*parsed, "model");
  data["type"] = kResponseIdentityEvent;
  return server::SseEvent{std::string(kResponseIdentityEvent), corvane::json::to_json_string(data)};
}

bool is_response_identity(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kResponseIdentityEvent;
}

}  // namespace corvane::proxy::wire::responses
