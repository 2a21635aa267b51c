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

namespace {

// {"created","id","model","type"} written in name order from the chunk's members, without building the object.
server::SseEvent identity_of(const nlohmann::json& chunk) {
  server::SseEvent event{std::string(kResponseIdentityEvent), {}};
  std::string& out = event.data;
  out.reserve(128);
  out += R"({"created":)";
  corvane::json::append_json(out, corvane::json::member_or_null(chunk, "created"));
  out += R"(,"id":)";
  corvane::json::append_json(out, corvane::json::member_or_null(chunk, "id"));
  out += R"(,"model":)";
  corvane::json::append_json(out, corvane::json::member_or_null(chunk, "model"));
  out += R"(,"type":"response_identity"})";
  return event;
}

}  // namespace

std::optional<server::SseEvent> response_identity_event(std::string_view chunk) {
  auto parsed = corvane::json::json_from_str_bounded(chunk, kIdentityChunkBudget);
  if (!parsed) return std::nullopt;
  return identity_of(*parsed);
}

std::optional<server::SseEvent> value_identity_event(const nlohmann::json& chunk) {
  // What reading the chunk's compact text back would refuse is refused here too.
  if (!corvane::json::json_text_within_budget(chunk, kIdentityChunkBudget)) return std::nullopt;
  return identity_of(chunk);
}

bool is_response_identity(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>() == kResponseIdentityEvent;
}

}  // namespace corvane::proxy::wire::responses
